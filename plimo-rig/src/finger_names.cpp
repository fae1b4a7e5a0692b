// The generic reading of a finger bone name from its words.
#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "plimo/base/unicode.hpp"
#include "plimo/rig/fingers.hpp"

namespace plimo::rig {

namespace {

bool ascii_lower(char c) { return c >= 'a' && c <= 'z'; }
bool ascii_upper(char c) { return c >= 'A' && c <= 'Z'; }
bool ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool ascii_letter(char c) { return ascii_lower(c) || ascii_upper(c); }
bool is_separator(char c) { return std::string_view("_.:-| ").find(c) != std::string_view::npos; }

// Breaks the name at case and digit changes before lower-casing, since lower case would hide those
// borders. "LeftHandIndex1" becomes left, hand, index, 1. Two capitals in a row are not split, so
// "RThumb" stays one word, rthumb.
std::vector<std::string> name_words(std::string_view base) {
  std::string spaced;
  spaced.reserve(base.size() * 2);
  for (std::size_t i = 0; i < base.size(); ++i) {
    const char c = base[i];
    if (i > 0) {
      const char p = base[i - 1];
      if (((ascii_lower(p) || ascii_digit(p)) && ascii_upper(c)) || (ascii_letter(p) && ascii_digit(c)) ||
          (ascii_digit(p) && ascii_letter(c))) {
        spaced.push_back(' ');
      }
    }
    spaced.push_back(c);
  }
  // Full lower-casing may turn a non-ASCII letter into ASCII ones (the Kelvin sign into k).
  const std::string lower = base::unicode::to_lower(base::unicode::utf8_lossy(spaced));
  std::vector<std::string> words;
  std::string cur;
  for (char c : lower) {
    // Whatever is not an ASCII letter or digit ends a word, and empty words are not stored; the
    // digit test in finger_name_parse relies on that.
    if (ascii_lower(c) || ascii_digit(c)) {
      cur.push_back(c);
    } else if (!cur.empty()) {
      words.push_back(std::move(cur));
      // A moved-from string has an unspecified value, so it must be cleared before it collects the
      // next word.
      cur.clear();
    }
  }
  if (!cur.empty()) words.push_back(std::move(cur));
  return words;
}

bool has_word(const std::vector<std::string>& words, std::string_view w) {
  return std::find(words.begin(), words.end(), w) != words.end();
}

// The views point at string literals in the static tables of finger_name_parse, so a returned
// result stays valid.
struct WordGroup {
  std::string_view result;
  std::vector<std::string_view> words;
};

// The order of the groups decides, not the order of the words in the name: with both "thumb" and
// "index" present, Thumb wins.
std::optional<std::string_view> first_group(const std::vector<std::string>& words,
                                            const std::vector<WordGroup>& groups) {
  for (const auto& g : groups) {
    for (auto w : g.words) {
      if (has_word(words, w)) return g.result;
    }
  }
  return std::nullopt;
}

// A standalone L or R among separators; an L anywhere wins over an R.
std::optional<char> side_letter(std::string_view name) {
  std::optional<char> right;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    if (c != 'L' && c != 'l' && c != 'R' && c != 'r') continue;
    bool counts = false;
    if (i == 0) {
      counts = name.size() == 1 || is_separator(name[1]) || ascii_digit(name[1]);
    } else {
      counts =
          is_separator(name[i - 1]) && (i + 1 == name.size() || is_separator(name[i + 1]) || ascii_digit(name[i + 1]));
    }
    if (!counts) continue;
    if (c == 'L' || c == 'l') return 'L';
    // An R is only remembered, because a later L still overrides it: "R_L" gives L.
    if (!right) right = 'R';
  }
  return right;
}

}  // namespace

// Returns a role such as "Index Distal.L", or nothing unless side, finger and segment are all
// found. "LeftHandIndex3_end" yields left, hand, index, 3, end and so reads as "Index Distal.L".
std::optional<std::string> finger_name_parse(std::string_view name) {
  const std::string_view base = name.substr(0, name.find('\0'));
  const auto words = name_words(base);
  if (words.empty()) return std::nullopt;

  std::optional<char> side;
  // Left words are tried first, so a name that holds both sides reads as left.
  for (std::string_view w : {"left", "l", "lf", "lft"}) {
    if (has_word(words, w)) {
      side = 'L';
      break;
    }
  }
  if (!side) {
    for (std::string_view w : {"right", "r", "rt", "rgt"}) {
      if (has_word(words, w)) {
        side = 'R';
        break;
      }
    }
  }
  // The letter scan looks at the whole name, past a NUL too.
  if (!side) side = side_letter(name);
  if (!side) return std::nullopt;

  static const std::vector<WordGroup> kFingers = {
      {"Thumb", {"thumb", "pollex"}},
      {"Index", {"index", "forefinger", "pointer"}},
      {"Middle", {"middle", "midfinger", "longfinger"}},
      {"Ring", {"ring"}},
      {"Little", {"little", "pinky", "pinkie"}},
  };
  static const std::vector<WordGroup> kSegments = {
      {"Proximal", {"proximal", "prox", "base"}},
      {"Intermediate", {"intermediate", "inter", "mid"}},
      {"Distal", {"distal", "dist", "tip"}},
  };
  const auto finger = first_group(words, kFingers);
  if (!finger) return std::nullopt;
  // A segment word takes precedence over a number; digits are looked at only when no such word
  // exists.
  auto segment = first_group(words, kSegments);
  if (!segment) {
    // Searches from the back, so the last all-digit word is the segment number. Only 1 to 3, with
    // or without one leading zero, are accepted; "0" or "4" rejects the name.
    auto digits = std::find_if(words.rbegin(), words.rend(),
                               [](const std::string& w) { return std::all_of(w.begin(), w.end(), ascii_digit); });
    if (digits == words.rend()) return std::nullopt;
    if (*digits == "1" || *digits == "01") {
      segment = "Proximal";
    } else if (*digits == "2" || *digits == "02") {
      segment = "Intermediate";
    } else if (*digits == "3" || *digits == "03") {
      segment = "Distal";
    } else {
      return std::nullopt;
    }
  }
  std::string out(*finger);
  out += ' ';
  out += *segment;
  out += '.';
  out += *side;
  return out;
}

}  // namespace plimo::rig
