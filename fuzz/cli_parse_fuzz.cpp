// Splits the input at NUL bytes into an argument vector and runs the whole command-line start on
// it: describe, match, read. Every vector must end in a value or an error that says what to
// print; nothing may crash, and every printed text must be valid UTF-8 ending with a line end.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "plimo/app/cli/cli.hpp"
#include "plimo/base/utf8.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> args{"plimo"};
  std::string word;
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      args.push_back(std::move(word));
      word.clear();
    } else {
      word.push_back(static_cast<char>(data[i]));
    }
  }
  if (size > 0) args.push_back(std::move(word));

  auto parsed = plimo::app::cli_parse(args);
  if (parsed) {
    if (parsed->command && plimo::app::command_name(*parsed->command).empty()) __builtin_trap();
    return 0;
  }
  const plimo::app::cli::Error& e = parsed.error();
  const std::string& text = e.text();
  if (text.empty() || text.back() != '\n') __builtin_trap();
  if (!plimo::base::utf8_valid(text)) __builtin_trap();
  if (e.exit_code() != 0 && e.exit_code() != 2) __builtin_trap();
  if (e.use_stderr() != (e.exit_code() == 2)) __builtin_trap();
  return 0;
}
