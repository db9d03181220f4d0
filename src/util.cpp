// The records of the grid start-up.
#include "util.hpp"

namespace albimass {

startsettings args;
std::filesystem::path topdir;
dataclass DA;
dataclass DB;

dataclass::dataclass(std::string name_, std::filesystem::path path_)
    : name(std::move(name_)), path(std::move(path_)) {}

}  // namespace albimass
