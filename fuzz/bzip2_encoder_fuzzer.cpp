// The bzip2 encoder on arbitrary bytes: its stream must decode with libbz2
// to exactly those bytes, or be refused (a block that is one string
// repeated). Every input is also repeated to reach past a block's end, with
// runs that the run coding shortens.

#include <bzlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "streams/bzip2_encoder.hpp"

namespace {

void round_trip(const std::string& bytes) {
    static streams::bzip2_blocks::Bzip2Encoder encoder;
    if (!encoder.compress(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size())) return;
    const auto stream = encoder.stream();
    std::string decoded(bytes.size() + 1, '\0');
    auto length = static_cast<unsigned>(decoded.size());
    const int result = BZ2_bzBuffToBuffDecompress(decoded.data(), &length,
                                                  reinterpret_cast<char*>(const_cast<unsigned char*>(stream.data())),
                                                  static_cast<unsigned>(stream.size()), 0, 0);
    if (result != BZ_OK || length != bytes.size() || std::memcmp(decoded.data(), bytes.data(), length) != 0) {
        std::fprintf(stderr, "broken: %zu bytes, libbz2 said %d and gave %u bytes\n", bytes.size(), result, length);
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    round_trip(bytes);
    if (size == 0) return 0;
    std::string repeated;
    for (std::size_t copy = 0; repeated.size() < 1'000'000; ++copy) {
        repeated += bytes;
        repeated.append(copy % 300, bytes[copy % size]);
    }
    round_trip(repeated);
    return 0;
}
