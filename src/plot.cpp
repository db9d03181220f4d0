#include "util.hpp"
