// A user's browser as the tests play it: requests to the service on port
// 8080 as one user or another, with redirects seen as they are, not
// followed. Fixtures that drive the service inherit it, beside whatever else
// they set up.
#ifndef KORVADEL_TESTS_SUPPORT_SERVICE_CLIENT_H_
#define KORVADEL_TESTS_SUPPORT_SERVICE_CLIENT_H_

#include <httplib.h>

#include <string>

namespace korvadel_test {

// The type of the forms the list page sends.
inline constexpr char formType[] = "application/x-www-form-urlencoded";

class ServiceClient {
 public:
  // `uid` is the user that a request names when its call names none.
  explicit ServiceClient(std::string uid);

  // A form post as the default user, or as `uid` with `headers` besides.
  httplib::Result Post(const std::string& path, const std::string& body);
  httplib::Result Post(const std::string& path, const std::string& body, const std::string& uid,
                       httplib::Headers headers = {});

  // The list page as the default user or as `uid`.
  httplib::Result Index();
  httplib::Result Index(const std::string& uid);

  // The body of the list page, which must answer 200; "" when no answer
  // came.
  std::string Page();
  std::string Page(const std::string& uid);

 protected:
  // For requests that the calls above do not make: other pages, no
  // identity, headers of a test's own.
  httplib::Client client_{"127.0.0.1", 8080};

 private:
  std::string uid_;
};

// A share action's success: a redirect to the list page ("/"), with no body.
void ExpectRedirectHome(const httplib::Result& res);

}  // namespace korvadel_test

#endif  // KORVADEL_TESTS_SUPPORT_SERVICE_CLIENT_H_
