// The least work any scanner of an OSM XML file must do: read it in 4 MiB
// pieces and find every double quote. Prints the count so the search stays.
// The piece is page-aligned: the kernel copies into a buffer that sits just
// behind the file position within a page several times slower, which would
// make the floor look higher than it is.
//
//   floor_probe FILE

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <cstdlib>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: floor_probe FILE\n");
        return 1;
    }
    const int fd = open(argv[1], O_RDONLY);
    if (fd < 0) {
        std::perror(argv[1]);
        return 1;
    }
    constexpr std::size_t piece_size = 4 << 20;
    char* const piece = static_cast<char*>(std::aligned_alloc(4096, piece_size));
    unsigned long long quotes = 0;
    for (;;) {
        const ssize_t n = read(fd, piece, piece_size);
        if (n < 0) {
            std::perror(argv[1]);
            return 1;
        }
        if (n == 0) break;
        const char* p = piece;
        const char* end = p + n;
        while ((p = static_cast<const char*>(std::memchr(p, '"', static_cast<std::size_t>(end - p))))) {
            ++quotes;
            ++p;
        }
    }
    close(fd);
    std::printf("%llu quotes\n", quotes);
    return 0;
}
