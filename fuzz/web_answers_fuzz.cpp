// What web services and other programs hand the account and update code: header blocks, tokens,
// auth and feed answers, account.json. Any bytes must give a value or an error, never a crash,
// and an account record that reads must write and read back the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>

#include "fuzz_folder.hpp"
#include "plimo/app/services/account/mod.hpp"
#include "plimo/app/services/account/remote.hpp"
#include "plimo/app/services/net/http.hpp"
#include "plimo/app/services/update/update.hpp"
#include "plimo/base/json_read.hpp"

using namespace plimo;
using namespace plimo::app;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)http_parse_headers(text);
  (void)jwt_exp(text);
  (void)http_split_url(text);

  HttpResponse r;
  r.status = size > 0 ? static_cast<std::uint16_t>(200 + data[0] % 4 * 100 + data[0] % 30) : 0;
  r.body = std::string(text);
  (void)auth_error_message(r);
  (void)auth_response_handle(r);

  if (auto v = base::json::parse(text)) {
    (void)auth_token_parse(*v);
    (void)auth_error_code(*v);
    if (auto release = release_from_feed(*v, "https://host:8443/plimo/latest.json?x=1")) {
      UpdateStatus s;
      s.latest = *release;
      (void)update_status_to_json(s);
      (void)version_is_newer(release->version);
    }
  }

  const fuzz::FuzzFolder folder("plimo-web-fuzz");
  const auto in = folder.path / "account.json";
  std::ofstream(in, std::ios::binary).write(text.data(), static_cast<std::streamsize>(text.size()));
  if (auto account = account_file_read(in)) {
    const auto out = folder.path / "out.json";
    std::ofstream(out, std::ios::binary) << account_file_text(*account);
    auto back = account_file_read(out);
    if (!back || *back != *account) std::abort();
  }
  return 0;
}
