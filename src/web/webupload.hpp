// The upload page of the web tool: the form's file computed with its
// settings.
#pragma once

#include "web/webform.hpp"
#include "web/webpages.hpp"

#include <httplib.h>

namespace albimass {

/// The page "upload": reads the form, runs the sample loop on its file with
/// its settings (the upload's own copy of them) and answers with
/// the results as "output.csv" (with the "fits" field: as the FITS table
/// "output.fits" made from them and kept beside them, once it is whole), or
/// with the start page and its message. A large input whose lines all parse
/// is answered while its results are written (not as a FITS table); should
/// storing them fail, the answer is cut off. What the logs need of the
/// request goes to `notes`.
void upload(webserver& app, const httplib::Request& req, httplib::Response& res,
            const httplib::ContentReader& content, requestnotes& notes);

}  // namespace albimass
