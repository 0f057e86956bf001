// Character sets of message texts: the names FidoNet messages give in
// their CHRS kludge ("CP866 2", "IBMPC 2", "LATIN-1 2") mapped to the
// converter's names, and the conversion of message bytes to UTF-8.
#ifndef BREVEL_BVEXPORT_CHARSET_H_
#define BREVEL_BVEXPORT_CHARSET_H_

#include <iconv.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

namespace brevel::bvexport {

struct Charset {
  std::string name;  // the converter's name, e.g. "CP866"
  // Whether a 0x8D before a line end is a soft line end, to be dropped.
  // Only where the character set has no letter at 0x8D that its texts
  // use: in CP437 editors write it as the soft return (the rare i grave
  // gives way); in CP866 it is the capital EN and always text; in UTF-8
  // it is part of a character.  Unknown sets keep every byte.
  bool soft_line_ends = false;
};

// The charset a name stands for: a FidoNet name (the first word of a CHRS
// kludge's value, any case) or else the name as the converter knows it.
// The level number that follows the name in a kludge is not part of it.
Charset CharsetFromName(std::string_view name);

// The charset that a CHRS or CHARSET kludge names ("CHRS: CP866 2"), or
// an empty name when `kludge` is none of them.
std::string CharsetNameOfKludge(std::string_view kludge);

// Converts bytes of one charset to UTF-8.  A byte sequence that cannot be
// converted becomes U+FFFD, one for each byte, and is counted.
class Utf8Converter {
 public:
  // Fails (ok() false) when the converter does not know the charset.
  explicit Utf8Converter(const Charset& charset);
  ~Utf8Converter();
  Utf8Converter(const Utf8Converter&) = delete;
  Utf8Converter& operator=(const Utf8Converter&) = delete;

  bool ok() const { return handle_ != reinterpret_cast<iconv_t>(-1); }
  const Charset& charset() const { return charset_; }

  // Appends the UTF-8 form of `bytes` to `out`.  Each call converts a whole
  // piece: a sequence cut off at its end counts as unconvertible.
  void Convert(std::string_view bytes, std::string* out);
  std::string Convert(std::string_view bytes) {
    std::string out;
    Convert(bytes, &out);
    return out;
  }

  // Bytes that became U+FFFD so far.
  uint64_t replaced() const { return replaced_; }

 private:
  Charset charset_;
  iconv_t handle_;
  uint64_t replaced_ = 0;
};

// One converter per charset, made when first asked for.
class ConverterSet {
 public:
  // The converter of `charset`, or null when the converter does not know it.
  Utf8Converter* For(const Charset& charset);
  // Bytes replaced by all converters together.
  uint64_t replaced() const;

 private:
  std::map<std::string, std::unique_ptr<Utf8Converter>> converters_;
};

}  // namespace brevel::bvexport

#endif  // BREVEL_BVEXPORT_CHARSET_H_
