// Fuzzes the "deployid" form field through the service's HTTP engine
// (libmicrohttpd, the engine's URL-encoded form parser and libmicrohttpd's
// multipart one, HttpEngine's routing, limits and worker hand-off), over
// real loopback connections: one engine serves the whole run, each input is
// one connection whose bytes go out in writes of a size the input picks, as
// TCP segments would. The route echoes the field and keeps what it saw.
//
// The first byte picks what the rest is:
//   '0' (and every byte that is 0 mod 3): raw bytes of one or more requests
//       on a connection. The field is never longer than what was sent, a
//       multipart field sent without a transfer coding is a piece of what
//       was sent. The client half-closes after the last byte.
//   '1': material for a URL-encoded body holding a value, built with any mix
//       of escapes, other fields before and after (names that only begin
//       with "deployid" among them), and a decoy in the query string. The
//       value must come back exactly.
//   '2': material for a multipart body holding a value among other fields
//       and uploads of the same name. The value must come back exactly.
// In '1' and '2' the client waits for the answer with its side open, and
// both the handler's view and the answer's body are checked.
// The second byte is the write size: 1 to 255 bytes, or 0 for all at once.
#include <fcntl.h>
#include <fuzzer/FuzzedDataProvider.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/strings/ascii.h"
#include "share/http/http_server.h"
#include "tests/fuzz/targets/fuzz_check.h"
#include "tests/fuzz/targets/loopback_client.h"

namespace korvadel {
namespace {

using korvadel_fuzz::Printable;

// A raw request may be cut short, and a half-close is often not noticed
// (libmicrohttpd's epoll loop can miss an end of input that arrives with the
// last bytes; the connection then waits for its deadline), so the wait for
// the server to hang up is kept short; the raw checks are of what reached the
// route, never of the answer.
constexpr std::chrono::milliseconds kRawTimeout{60};
// A whole, valid request is always answered; this only bounds a failure, and
// stays under the -timeout of 10 s that ctest gives, which would report the
// input as a hang instead.
constexpr std::chrono::milliseconds kAnswerTimeout{7000};
// After the client's reset, the requests it had started end (handlers that
// run finish first) within milliseconds; this only bounds a stuck one.
constexpr std::chrono::milliseconds kSettleTimeout{2000};

// What the route saw of one request.
struct Reading {
  std::string source;  // the client's address: which input it belongs to
  std::string value;
  bool urlEncoded = false;  // a Content-Type names a URL-encoded form
  bool coded = false;       // a Transfer-Encoding was set: the body was not sent as is
};

// One engine for the run, with the service's form route (on a worker, as
// the service runs it) and a page on the connection's thread.
class FormEngine {
 public:
  FormEngine() {
    engine_.handle("POST", "/mount", [this](const HttpRequest& req, HttpResponse& res) {
      Reading r;
      r.source = req.remoteAddr;
      r.value = req.formValue("deployid");
      for (const auto& [name, value] : req.headers) {
        r.urlEncoded |= equalsIgnoreCase(name, "Content-Type") &&
                        absl::AsciiStrToLower(value).find("urlencoded") != std::string::npos;
      }
      r.coded = req.headerCount("Transfer-Encoding") > 0;
      res.body = r.value;
      std::lock_guard<std::mutex> lock(mu_);
      readings_.push_back(std::move(r));
    });
    engine_.handle(
        "GET", "/", [](const HttpRequest&, HttpResponse& res) { res.body = "index"; },
        HttpEngine::Work::quick);
    absl::Status started = engine_.start(0);
    FUZZ_REQUIRE(started.ok(), "the engine starts", started.ToString());
  }

  struct Outcome {
    std::string answer;
    std::string end;                // how the client's reading ended
    std::vector<Reading> readings;  // one per request of it that reached the route
  };

  // Sends `request` on a connection of its own and returns what came back.
  Outcome Serve(std::string_view request, size_t chunk, korvadel_fuzz::Ending ending) {
    korvadel_fuzz::Reply reply = korvadel_fuzz::Exchange(
        engine_.port(), request, chunk, ending,
        ending == korvadel_fuzz::Ending::kAnswer ? kAnswerTimeout : kRawTimeout);
    // A raw request the client stopped waiting for may still be at the
    // route: its reading is then this input's, not lost or left to the next.
    engine_.waitIdle(kSettleTimeout);
    Outcome out{std::move(reply.answer), std::move(reply.end), {}};
    std::lock_guard<std::mutex> lock(mu_);
    // Readings of earlier inputs that came in later still are dropped
    // unchecked.
    for (Reading& r : readings_) {
      if (r.source == reply.source) out.readings.push_back(std::move(r));
    }
    readings_.clear();
    return out;
  }

 private:
  HttpEngine engine_;
  std::mutex mu_;
  std::vector<Reading> readings_;  // guarded by mu_
};

FormEngine& Engine() {
  // Never destroyed: the run ends by exit(), and stopping the engine then
  // would only add a way to fail that is not under test.
  static FormEngine& engine = *new FormEngine;
  return engine;
}

std::string Request(const std::string& target, const std::string& content_type,
                    const std::string& body) {
  return "POST " + target + " HTTP/1.1\r\nHost: fuzz\r\nContent-Type: " + content_type +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

void CheckRaw(std::string_view raw, size_t chunk) {
  for (const Reading& r : Engine().Serve(raw, chunk, korvadel_fuzz::Ending::kHalfClose).readings) {
    auto detail = [&] {
      return "field [" + Printable(r.value) + "] from request [" + Printable(raw) + "]";
    };
    FUZZ_REQUIRE(r.value.size() <= raw.size(), "the field is no longer than what was sent",
                 detail());
    if (!r.urlEncoded && !r.coded) {
      FUZZ_REQUIRE(raw.find(r.value) != std::string_view::npos,
                   "a multipart field is a piece of the request", detail());
    }
  }
}

// Checks that the single request `request` reached the route and that both
// the handler and the answer have exactly `value`.
void CheckEcho(const std::string& request, const std::string& value, size_t chunk,
               const char* what) {
  FormEngine::Outcome got = Engine().Serve(request, chunk, korvadel_fuzz::Ending::kAnswer);
  auto detail = [&] {
    return "value [" + Printable(value) + "] in request [" + Printable(request) + "]\nanswer [" +
           Printable(got.answer) + "], ended by " + got.end;
  };
  FUZZ_REQUIRE(got.readings.size() == 1, "the request reaches the route", detail());
  FUZZ_REQUIRE(got.readings[0].value == value, what,
               "handler got [" + Printable(got.readings[0].value) + "] for " + detail());
  korvadel_fuzz::Body body = korvadel_fuzz::BodyOf(got.answer);
  FUZZ_REQUIRE(korvadel_fuzz::StatusOf(got.answer) == 200 && body.ok && body.bytes == value,
               "the answer echoes the value", detail());
}

// Percent-encodes `s` for a form body. `all` escapes every byte; otherwise
// only the bytes that would change the meaning are, and those that browsers
// always escape (NUL, CR, LF, "=").
std::string FormEncode(std::string_view s, bool all, bool upper, bool plus) {
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    if (c == ' ' && plus) {
      out += '+';
    } else if (all || c == '\0' || c == '\r' || c == '\n' || c == '%' || c == '&' || c == '+' ||
               c == ' ' || c == '=') {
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
    case 0:
      return "deployid";
    case 1:
      return "deploy%69d";
    default:
      return "%64%65%70%6C%6f%79%69%64";
  }
}

std::string OtherKey(FuzzedDataProvider& in) {
  // A name that only begins like the field's is another field, whatever
  // follows (a NUL, a blank, more letters).
  std::string key = in.ConsumeBool() ? "deployid" : "";
  key += in.ConsumeRandomLengthString(12);
  return key == "deployid" ? key + "_" : key;
}

void CheckUrlEncoded(FuzzedDataProvider& in, size_t chunk) {
  const std::string value = in.ConsumeRandomLengthString(64);
  std::vector<std::string> pairs;
  auto add_others = [&](int most) {
    for (int n = in.ConsumeIntegralInRange(0, most); n > 0; --n) {
      const bool all = in.ConsumeBool(), upper = in.ConsumeBool(), plus = in.ConsumeBool();
      std::string pair = FormEncode(OtherKey(in), all, upper, plus);
      if (in.ConsumeBool()) {  // a field without "=" has no value
        pair += "=" + FormEncode(in.ConsumeRandomLengthString(16), all, upper, plus);
      }
      pairs.push_back(pair);
    }
  };
  add_others(3);
  const bool all = in.ConsumeBool(), upper = in.ConsumeBool(), plus = in.ConsumeBool();
  pairs.push_back(DeployIdKey(in) + "=" + FormEncode(value, all, upper, plus));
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
  CheckEcho(Request(target, type, body), value, chunk, "a URL-encoded value comes back exactly");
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
// libmicrohttpd's post processor takes no boundary shorter than two
// characters (it sees no form at all then); browsers send thirty or more.
std::string Boundary(FuzzedDataProvider& in) {
  static constexpr std::string_view kAllowed =
      "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ'()+_,-./:=?";
  std::string b;
  for (char c : in.ConsumeRandomLengthString(40)) {
    b += kAllowed[static_cast<unsigned char>(c) % kAllowed.size()];
  }
  while (b.size() < 2) b += 'x';
  return b;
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
  CheckEcho(Request("/mount", type, body), value, chunk, "a multipart value comes back exactly");
}

}  // namespace
}  // namespace korvadel

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The engine logs a line per request on standard output; at thousands of
  // requests a second that would bury libFuzzer's own report (on stderr).
  int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null >= 0) {
    dup2(null, STDOUT_FILENO);
    close(null);
  }
  korvadel::Engine();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint8_t mode = data[0] % 3;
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
