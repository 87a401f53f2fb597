// The compression methods as the tools show and take them, one row each: the library's
// method (VREL_COMPRESS_*, also the method byte vrelStatFile reports), the --compress
// spelling, the name vrel stat prints and the levels it takes. Option parsing, the help
// texts, stat's names, the mount and the benchmarks read this table; the library keeps
// its own table of encoders and decoders under the same ids (src/codec/methods.h), which
// the tools, being programs over the public header, do not see.
#ifndef VREL_TOOL_COMPRESSION_H
#define VREL_TOOL_COMPRESSION_H

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "vrel.h"

namespace vrel::tool {

struct CompressionMethod {
    int32_t id;              // VREL_COMPRESS_*
    const char *option;      // --compress METHOD
    const char *shownName;   // vrel stat's "method:" line
    bool compresses;         // its payload is encoded, so an object of it decodes only whole
    bool leveled;            // also METHOD:LEVEL
    int32_t defaultLevel, minLevel, maxLevel;
    int32_t slowLevel;       // the first level that is slow, which --compress's refusal names
};

inline constexpr CompressionMethod kCompressionMethods[] = {
    {VREL_COMPRESS_NONE, "none", "stored", false, false, 0, 0, 0, 0},
    {VREL_COMPRESS_LZ4, "lz4", "LZ4", true, false, 0, 0, 0, 0},
    // The levels libzstd accepts; the library clamps any other to the nearest.
    {VREL_COMPRESS_ZSTD, "zstd", "Zstandard", true, true, 3, -131072, 22, 19},
};

// The default of --compress: the first row, which stores.
inline constexpr const CompressionMethod &kDefaultCompression = kCompressionMethods[0];

// The row of a method; nullptr for one no row has (VREL_METHOD_NOT_CONTAINER, say).
const CompressionMethod *compressionMethod(int32_t id);
// Whether this method compresses (its row's `compresses`), so that an object of it is
// read whole in one call; false for the stored method and for one no row has.
bool compresses(int32_t id);

// A --compress setting: the library's compression type and level, as parseCompression
// gives them.
struct CompressionSetting {
    int32_t type = VREL_COMPRESS_NONE;
    int32_t level = 0;
};

// A --compress value (METHOD, or METHOD:LEVEL for a leveled one) as the library's type
// and level.
bool parseCompression(std::string_view text, int32_t &type, int32_t &level);

// "none (default), lz4, zstd or zstd:LEVEL": the values --compress takes, for help
// texts; without the default's mark for messages.
std::string compressionChoices(bool markDefault = true);
// "--compress takes none, lz4, zstd or zstd:LEVEL with LEVEL a whole number from -131072
// to 22 (3 by default, 19 and up are slow), not 'VALUE'": the refusal of a value.
std::string compressionRefusal(std::string_view value);
// "stored, LZ4 or Zstandard": the names stat prints.
std::string compressionNames();
// text with "{methods}" replaced by compressionChoices() and "{method names}" by
// compressionNames(): help texts name the methods from the table.
std::string withMethodWords(std::string_view text);

}  // namespace vrel::tool

#endif
