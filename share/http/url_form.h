// The fields of a URL-encoded form body (application/x-www-form-urlencoded),
// read by their whole decoded names: libmicrohttpd's own parser hands a
// name on as a C string, so "deployid%00=x" would come out as "deployid".
// And which bodies are forms at all, by their exact media type.
#ifndef KORVADEL_SHARE_HTTP_URL_FORM_H_
#define KORVADEL_SHARE_HTTP_URL_FORM_H_

#include <map>
#include <string>
#include <string_view>

namespace korvadel {

// Returns whether `contentType` (a Content-Type value) names a URL-encoded
// form, in any case and with any parameters.
bool isUrlEncodedForm(std::string_view contentType);

// Returns whether `contentType` names a multipart form (multipart/form-data),
// in any case and with any parameters. A body of any other type has no
// fields: libmicrohttpd's own parser takes a type by its prefix alone, and
// its URL-encoded parser cuts names at their first NUL.
bool isMultipartForm(std::string_view contentType);

// Adds the first value of each field of `body` to `form`, leaving fields it
// already holds alone. Fields are separated by "&" and empty ones skipped;
// a field's name runs to its first "=" (a field without one has an empty
// value); in names and values "+" is a blank and "%HH" the byte HH (a "%"
// without two hex digits stays as it is). Names and values keep every byte
// they decode to, NUL included.
void parseUrlEncodedForm(std::string_view body, std::map<std::string, std::string>& form);

}  // namespace korvadel

#endif  // KORVADEL_SHARE_HTTP_URL_FORM_H_
