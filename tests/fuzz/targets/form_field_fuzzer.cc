// Fuzzes reading the "deployid" field. Requests go through cpp-httplib's own
// request reading (Server::process_request, the step the service's server
// runs for each request on a connection), so multipart bodies reach the
// field reader exactly as the library's multipart parser leaves them. The
// stream hands the request over in reads of a size the input picks, as TCP
// segments would.
//
// The first byte picks what the rest is:
//   '0' (and every byte that is 0 mod 3): raw bytes of one or more requests
//       on a connection. The field is never longer than what was sent, and a
//       multipart field is a piece of what was sent.
//   '1': material for a URL-encoded body holding a value, built with any mix
//       of escapes, other fields before and after, and a decoy in the query
//       string. The value must come back exactly.
//   '2': material for a multipart body holding a value among other fields
//       and uploads of the same name. The value must come back exactly.
#include <fuzzer/FuzzedDataProvider.h>
#include <httplib.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "absl/strings/ascii.h"
#include "form_field.h"
#include "fuzz_check.h"

namespace korvadel {
namespace {

using korvadel_fuzz::Printable;

// A connection from a client that sends `in` in reads of at most `chunk`
// bytes and then closes; whatever the server writes is dropped.
class InputStream final : public httplib::Stream {
 public:
  InputStream(std::string_view in, size_t chunk) : in_(in), chunk_(chunk) {}

  bool is_readable() const override { return true; }
  bool is_writable() const override { return true; }
  ssize_t read(char* ptr, size_t size) override {
    size_t n = std::min({size, chunk_, in_.size()});
    std::memcpy(ptr, in_.data(), n);
    in_.remove_prefix(n);
    return static_cast<ssize_t>(n);
  }
  ssize_t write(const char*, size_t size) override { return static_cast<ssize_t>(size); }
  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    ip = "127.0.0.1";
    port = 40000;
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    ip = "127.0.0.1";
    port = 8080;
  }
  socket_t socket() const override { return INVALID_SOCKET; }

  bool done() const { return in_.empty(); }

 private:
  std::string_view in_;
  size_t chunk_;
};

// One read of the field per request that reaches the handler.
struct Reading {
  std::string value;
  std::string content_type;
  bool encoded = false;  // Content-Encoding or Transfer-Encoding was set
  size_t body_size = 0;
};

// A server with the service's route for the field; each request a
// connection carries is read by the library and handed to the route.
class FormServer final : public httplib::Server {
 public:
  FormServer() {
    Post("/mount", [this](const httplib::Request& req, httplib::Response& res) {
      readings_.push_back(
          {formDeployID(req), req.get_header_value("Content-Type"),
           req.has_header("Content-Encoding") || req.has_header("Transfer-Encoding"),
           req.body.size()});
      res.status = 302;
    });
  }

  std::vector<Reading> Serve(std::string_view input, size_t chunk) {
    readings_.clear();
    InputStream strm(input, chunk);
    bool closed = false;
    // A connection is kept open for at most this many requests by the
    // library's default; pipelined requests take the same road.
    for (int i = 0; i < 5 && !closed && !strm.done(); ++i) {
      if (!process_request(strm, false, closed, [](httplib::Request&) {})) break;
    }
    return std::move(readings_);
  }

 private:
  std::vector<Reading> readings_;
};

FormServer& Server() {
  static FormServer server;
  return server;
}

std::string Request(const std::string& target, const std::string& content_type,
                    const std::string& body) {
  return "POST " + target + " HTTP/1.1\r\nHost: fuzz\r\nContent-Type: " + content_type +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

void CheckRaw(std::string_view raw, size_t chunk) {
  for (const Reading& r : Server().Serve(raw, chunk)) {
    auto detail = [&] {
      return "field [" + Printable(r.value) + "] from request [" + Printable(raw) + "]";
    };
    const std::string type = absl::AsciiStrToLower(r.content_type);
    if (type.find("application/x-www-form-urlencoded") != std::string::npos) {
      // Escapes only ever shorten: three bytes become one, six at most four.
      FUZZ_REQUIRE(r.value.size() <= r.body_size, "a URL-encoded field is no longer than the body",
                   detail());
    } else if (!r.encoded) {
      FUZZ_REQUIRE(raw.find(r.value) != std::string_view::npos,
                   "a multipart field is a piece of the request", detail());
    }
    FUZZ_REQUIRE(r.value.size() <= raw.size() || r.encoded,
                 "the field is no longer than what was sent", detail());
  }
}

// Percent-encodes `s` for a form body. `all` escapes every byte; otherwise
// only the bytes that would change the meaning are, plus "=" when `is_key`.
std::string FormEncode(std::string_view s, bool all, bool upper, bool plus, bool is_key) {
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    if (c == ' ' && plus) {
      out += '+';
    } else if (all || c == '%' || c == '&' || c == '+' || c == ' ' || (is_key && c == '=')) {
      out += '%';
      out += digits[c >> 4];
      out += digits[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string DeployIdKey(FuzzedDataProvider& in) {
  // The key itself may be escaped, in part or in whole.
  switch (in.ConsumeIntegralInRange(0, 2)) {
    case 0: return "deployid";
    case 1: return "deploy%69d";
    default: return "%64%65%70%6C%6f%79%69%64";
  }
}

std::string OtherKey(FuzzedDataProvider& in) {
  std::string key = in.ConsumeRandomLengthString(12);
  return key == "deployid" ? key + "_" : key;
}

void CheckUrlEncoded(FuzzedDataProvider& in, size_t chunk) {
  const std::string value = in.ConsumeRandomLengthString(64);
  std::vector<std::string> pairs;
  auto add_others = [&](int most) {
    for (int n = in.ConsumeIntegralInRange(0, most); n > 0; --n) {
      const bool all = in.ConsumeBool(), upper = in.ConsumeBool(), plus = in.ConsumeBool();
      std::string pair = FormEncode(OtherKey(in), all, upper, plus, true);
      if (in.ConsumeBool()) {  // a field without "=" has no value
        pair += "=" + FormEncode(in.ConsumeRandomLengthString(16), all, upper, plus, false);
      }
      pairs.push_back(pair);
    }
  };
  add_others(3);
  const bool all = in.ConsumeBool(), upper = in.ConsumeBool(), plus = in.ConsumeBool();
  pairs.push_back(DeployIdKey(in) + "=" + FormEncode(value, all, upper, plus, false));
  add_others(2);
  if (in.ConsumeBool()) pairs.push_back("deployid=second");  // the first one counts

  std::string body;
  for (const std::string& pair : pairs) {
    if (!body.empty()) body += in.ConsumeBool() ? "&" : "&&";
    body += pair;
  }
  static const char* const kTypes[] = {
      "application/x-www-form-urlencoded",
      "application/x-www-form-urlencoded; charset=UTF-8",
      "Application/X-WWW-Form-URLEncoded ;charset=utf-8",
  };
  const char* type = kTypes[in.ConsumeIntegralInRange<size_t>(0, 2)];
  const std::string target = in.ConsumeBool() ? "/mount?deployid=query" : "/mount";
  const std::string request = Request(target, type, body);

  std::vector<Reading> got = Server().Serve(request, chunk);
  auto detail = [&] {
    return "value [" + Printable(value) + "] in request [" + Printable(request) + "]";
  };
  FUZZ_REQUIRE(got.size() == 1, "the request reaches the route", detail());
  FUZZ_REQUIRE(got[0].value == value, "a URL-encoded value comes back exactly",
               "got [" + Printable(got[0].value) + "] for " + detail());
}

std::string Part(const std::string& boundary, const std::string& name, const std::string& filename,
                 bool typed, const std::string& content) {
  std::string part = "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\"";
  if (!filename.empty()) part += "; filename=\"" + filename + "\"";
  part += "\r\n";
  if (typed) part += "Content-Type: text/plain; charset=utf-8\r\n";
  return part + "\r\n" + content + "\r\n";
}

// Only the characters a boundary may hold, and no longer than the 70 allowed.
std::string Boundary(FuzzedDataProvider& in) {
  static constexpr std::string_view kAllowed =
      "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ'()+_,-./:=?";
  std::string b;
  for (char c : in.ConsumeRandomLengthString(40)) {
    b += kAllowed[static_cast<unsigned char>(c) % kAllowed.size()];
  }
  return b.empty() ? "x" : b;
}

// A name without quotes or line ends, which the header could not carry.
std::string PartName(FuzzedDataProvider& in, size_t most) {
  std::string name;
  for (char c : in.ConsumeRandomLengthString(most)) {
    name += static_cast<char>('a' + static_cast<unsigned char>(c) % 26);
  }
  return name;
}

void CheckMultipart(FuzzedDataProvider& in, size_t chunk) {
  const std::string boundary = Boundary(in);
  const std::string value = in.ConsumeRandomLengthString(64);
  std::string body;
  std::vector<std::string> contents = {value};
  auto add_others = [&](int most) {
    for (int n = in.ConsumeIntegralInRange(0, most); n > 0; --n) {
      // Uploads named like the field must not count.
      const bool upload = in.ConsumeBool();
      std::string name = upload && in.ConsumeBool() ? "deployid" : PartName(in, 10);
      if (name == "deployid" && !upload) name += "_";
      std::string filename = upload ? PartName(in, 10) + ".txt" : "";
      contents.push_back(in.ConsumeRandomLengthString(32));
      body += Part(boundary, name, filename, in.ConsumeBool(), contents.back());
    }
  };
  add_others(3);
  body += Part(boundary, "deployid", "", in.ConsumeBool(), value);
  add_others(2);
  if (in.ConsumeBool()) body += Part(boundary, "deployid", "", false, "second");
  body += "--" + boundary + "--\r\n";

  // Content holding the delimiter, or making one with the line ends around
  // it, would end its part early: that is the format, not a fault.
  const std::string delimiter = "\r\n--" + boundary;
  for (const std::string& c : contents) {
    if (("\r\n" + c + delimiter).find(delimiter) != c.size() + 2) return;
  }

  const std::string type =
      (in.ConsumeBool() ? "multipart/form-data; boundary=" : "multipart/form-data;boundary=") +
      boundary;
  const std::string request = Request("/mount", type, body);
  // cpp-httplib 0.11 answers 400 when the body's first read ends inside the
  // opening "--boundary" line: its parser drops what it has not matched yet
  // (fixed upstream in 0.23). The service cannot change that, so reads here
  // are at least that long; the raw requests still meet the short reads.
  chunk = std::max(chunk, boundary.size() + 4);
  std::vector<Reading> got = Server().Serve(request, chunk);
  auto detail = [&] {
    return "value [" + Printable(value) + "] in request [" + Printable(request) + "]";
  };
  FUZZ_REQUIRE(got.size() == 1, "the request reaches the route", detail());
  FUZZ_REQUIRE(got[0].value == value, "a multipart value comes back exactly",
               "got [" + Printable(got[0].value) + "] for " + detail());
}

}  // namespace
}  // namespace korvadel

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint8_t mode = data[0] % 3;
  // Reads of 1 to 255 bytes, or all at once.
  const size_t chunk = data[1] == 0 ? SIZE_MAX : data[1];
  std::string_view rest(reinterpret_cast<const char*>(data) + 2, size - 2);
  if (mode == 0) {
    korvadel::CheckRaw(rest, chunk);
    return 0;
  }
  FuzzedDataProvider in(reinterpret_cast<const uint8_t*>(rest.data()), rest.size());
  if (mode == 1) {
    korvadel::CheckUrlEncoded(in, chunk);
  } else {
    korvadel::CheckMultipart(in, chunk);
  }
  return 0;
}
