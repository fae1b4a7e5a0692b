// Segment names as the SDK reports them: UTF-8 from newer servers, GBK (Windows code page 936)
// from older ones. Decoded as the WHATWG Encoding Standard decodes with GBK as the fallback
// encoding (a byte-order mark wins; the gbk decoder is the gb18030 decoder). ICU's gb18030
// converter gives the code point of each complete two- or four-byte sequence.
#include <unicode/ucnv.h>
#include <unicode/utf8.h>

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "plimo/base/utf8.hpp"
#include "plimo/sources/chingmu/sdk.hpp"

namespace plimo::sources::chingmu {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

void append_utf8(std::string& out, char32_t cp) {
  char buf[4];
  std::int32_t n = 0;
  UBool error = false;
  U8_APPEND(reinterpret_cast<std::uint8_t*>(buf), n, 4, static_cast<UChar32>(cp), error);
  if (error) {
    append_utf8(out, kReplacement);
    return;
  }
  out.append(buf, static_cast<std::size_t>(n));
}

struct ConverterClose {
  void operator()(UConverter* c) const { ucnv_close(c); }
};

// The code point of one complete gb18030 sequence, or none when the table has none.
class Gb18030 {
 public:
  Gb18030() {
    UErrorCode err = U_ZERO_ERROR;
    conv_.reset(ucnv_open("gb18030", &err));
    if (U_FAILURE(err)) conv_.reset();
    if (conv_) {
      err = U_ZERO_ERROR;
      ucnv_setToUCallBack(conv_.get(), UCNV_TO_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &err);
    }
  }

  std::optional<char32_t> lookup(const unsigned char* bytes, std::size_t n) {
    if (!conv_) return std::nullopt;
    ucnv_reset(conv_.get());
    UChar dest[4];
    UErrorCode err = U_ZERO_ERROR;
    const std::int32_t len =
        ucnv_toUChars(conv_.get(), dest, 4, reinterpret_cast<const char*>(bytes), static_cast<std::int32_t>(n), &err);
    if (U_FAILURE(err) || len <= 0) return std::nullopt;
    UChar32 cp = 0;
    std::int32_t i = 0;
    U16_NEXT(dest, i, len, cp);
    if (i != len || cp < 0 || U_IS_SURROGATE(cp)) return std::nullopt;
    // The converter's own substitute is no mapping.
    if (cp == 0xFFFD || cp == 0x1A) return std::nullopt;
    return static_cast<char32_t>(cp);
  }

 private:
  std::unique_ptr<UConverter, ConverterClose> conv_;
};

bool in(unsigned b, unsigned lo, unsigned hi) { return b >= lo && b <= hi; }

// The gb18030 decoder of the Encoding Standard, errors as U+FFFD.
std::string decode_gb18030(std::string_view s) {
  Gb18030 table;
  std::string out;
  unsigned first = 0, second = 0, third = 0;
  std::size_t i = 0;
  // Bytes put back into the queue after an error: at most three (the bytes given back never
  // outnumber those taken since the queue was last empty).
  unsigned pending[8];
  std::size_t npending = 0;
  auto next = [&](unsigned& b) {
    if (npending > 0) {
      b = pending[0];
      for (std::size_t k = 1; k < npending; ++k) pending[k - 1] = pending[k];
      --npending;
      return true;
    }
    if (i >= s.size()) return false;
    b = static_cast<unsigned char>(s[i++]);
    return true;
  };
  auto restore = [&](std::initializer_list<unsigned> bytes) {
    unsigned tmp[8];
    std::size_t n = 0;
    for (unsigned b : bytes) tmp[n++] = b;
    for (std::size_t k = 0; k < npending && n < 8; ++k) tmp[n++] = pending[k];
    npending = n;
    for (std::size_t k = 0; k < n; ++k) pending[k] = tmp[k];
  };
  unsigned b = 0;
  while (next(b)) {
    if (third != 0) {
      if (!in(b, 0x30, 0x39)) {
        restore({second, third, b});
        first = second = third = 0;
        append_utf8(out, kReplacement);
        continue;
      }
      const unsigned char seq[4] = {static_cast<unsigned char>(first), static_cast<unsigned char>(second),
                                    static_cast<unsigned char>(third), static_cast<unsigned char>(b)};
      first = second = third = 0;
      append_utf8(out, table.lookup(seq, 4).value_or(kReplacement));
      continue;
    }
    if (second != 0) {
      if (in(b, 0x81, 0xFE)) {
        third = b;
        continue;
      }
      restore({second, b});
      first = second = 0;
      append_utf8(out, kReplacement);
      continue;
    }
    if (first != 0) {
      if (in(b, 0x30, 0x39)) {
        second = b;
        continue;
      }
      const unsigned lead = first;
      first = 0;
      std::optional<char32_t> cp;
      if (in(b, 0x40, 0x7E) || in(b, 0x80, 0xFE)) {
        const unsigned char seq[2] = {static_cast<unsigned char>(lead), static_cast<unsigned char>(b)};
        cp = table.lookup(seq, 2);
      }
      if (cp) {
        append_utf8(out, *cp);
        continue;
      }
      if (b < 0x80) restore({b});
      append_utf8(out, kReplacement);
      continue;
    }
    if (b < 0x80) {
      out.push_back(static_cast<char>(b));
    } else if (b == 0x80) {
      append_utf8(out, 0x20AC);
    } else if (b == 0xFF) {
      append_utf8(out, kReplacement);
    } else {
      first = b;
    }
  }
  if (first != 0 || second != 0 || third != 0) append_utf8(out, kReplacement);
  return out;
}

std::string decode_utf16(std::string_view s, bool little_endian) {
  std::string out;
  std::size_t i = 0;
  auto unit = [&](std::size_t at) {
    const auto a = static_cast<unsigned char>(s[at]), b = static_cast<unsigned char>(s[at + 1]);
    return little_endian ? static_cast<char32_t>(a | (b << 8)) : static_cast<char32_t>((a << 8) | b);
  };
  while (i + 1 < s.size()) {
    const char32_t u = unit(i);
    i += 2;
    if (u >= 0xD800 && u <= 0xDBFF) {
      if (i + 1 < s.size()) {
        const char32_t v = unit(i);
        if (v >= 0xDC00 && v <= 0xDFFF) {
          i += 2;
          append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (v - 0xDC00));
          continue;
        }
      }
      append_utf8(out, kReplacement);
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      append_utf8(out, kReplacement);
    } else {
      append_utf8(out, u);
    }
  }
  if (i < s.size()) append_utf8(out, kReplacement);  // an odd byte at the end
  return out;
}

}  // namespace

std::string cm_decode_segment_name(std::string_view bytes) {
  if (base::utf8_valid(bytes)) return std::string(bytes);
  if (bytes.starts_with("\xEF\xBB\xBF")) return base::utf8_lossy(bytes.substr(3));
  if (bytes.starts_with("\xFF\xFE")) return decode_utf16(bytes.substr(2), true);
  if (bytes.starts_with("\xFE\xFF")) return decode_utf16(bytes.substr(2), false);
  return decode_gb18030(bytes);
}

}  // namespace plimo::sources::chingmu
