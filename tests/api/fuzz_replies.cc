// libFuzzer target: the replies of outside services. The first byte picks
// the reader (parameter-store page, instance-metadata credentials, the API's
// stored configuration as the client decodes it) and, for the parameter
// store, the status code; the rest is the body (for the parameter store, a
// request id up to the first NUL, then the body).
//
// Checks: no crash or sanitizer report; errors read as the callers expect;
// credentials have both keys; the stored configuration keeps exactly the
// members that are texts.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "api/replies.h"

namespace {

using namespace twa;
using nlohmann::json;

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static const int kStatus[] = {200, 200, 204, 299, 300, 400, 403, 500};
  const uint8_t mode = data[0] % 3;
  const int status = kStatus[(data[0] >> 2) % 8];
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);

  switch (mode) {
    case 0: {
      size_t z = rest.find('\0');
      std::string_view requestId = z == std::string_view::npos ? "" : rest.substr(0, z);
      std::string_view body = z == std::string_view::npos ? rest : rest.substr(z + 1);
      auto page = api::ParseParametersReply(status, body, requestId);
      if (!page) {
        Check(page.error().Message().starts_with("operation error SSM: GetParametersByPath, "));
      } else {
        Check(status <= 299);
        for (const auto& p : page->parameters) (void)p.name.size();
      }
      break;
    }
    case 1: {
      auto c = api::ParseImdsCredentials(rest);
      if (c) {
        Check(!c->accessKeyId.empty() && !c->secretAccessKey.empty());
        Check(c->source == "instance metadata");
      } else {
        Check(c.error() == "invalid credentials document");
      }
      break;
    }
    default: {
      // As the client decodes a body before reading it.
      json reply;
      Error err;
      try {
        reply = json::parse(rest);
      } catch (const json::exception&) {
        err = Error("json");
      }
      const bool before = static_cast<bool>(err);
      auto values = api::ConfigValues(reply, &err);
      size_t texts = 0;
      bool others = false;
      if (reply.is_object()) {
        for (const auto& [k, v] : reply.items()) {
          if (v.is_string()) {
            ++texts;
            Check(values.at(k) == v.get<std::string>());
          } else if (!v.is_null()) {
            others = true;
          }
        }
      } else {
        others = !reply.is_null();
      }
      Check(values.size() == texts);
      Check(static_cast<bool>(err) == (before || others));
      break;
    }
  }
  return 0;
}
