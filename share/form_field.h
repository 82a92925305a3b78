// Reading the "deployid" field of a share or unshare request. The field is
// taken from the request body only, URL-encoded or multipart; the query
// string never counts, so a link cannot trigger an action by itself.
#ifndef KORVADEL_SHARE_FORM_FIELD_H_
#define KORVADEL_SHARE_FORM_FIELD_H_

#include <string>

#include <httplib.h>

namespace korvadel {

// Returns the first value of the form field "deployid" in the request body,
// URL-encoded (percent escapes and "+" decoded) or multipart (parts with a
// file name are uploads and do not count); empty when there is none or the
// body has another media type. Reads only `req`; never fails.
std::string formDeployID(const httplib::Request& req);

}  // namespace korvadel

#endif  // KORVADEL_SHARE_FORM_FIELD_H_
