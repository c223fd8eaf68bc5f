// Reading a pipe through one of the process's own gives its writer's bytes,
// in order, whatever the reads ask for.

#include "support/pipe_input.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

namespace {

TEST(PipeInput, DeliversTheWritersBytesInOrderForAnyReadSize) {
    std::string written;
    for (int i = 0; written.size() < (std::size_t{3} << 20); ++i) written += std::to_string(i) + ' ';
    for (const std::size_t read_size : {std::size_t{7}, std::size_t{4096}, std::size_t{1} << 21}) {
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        // More than a pipe holds, in pieces that end anywhere.
        std::thread writer([&] {
            for (std::size_t at = 0; at < written.size(); at += 100003) {
                const std::size_t count = std::min<std::size_t>(100003, written.size() - at);
                for (std::size_t done = 0; done < count;) {
                    const ssize_t put = ::write(fds[1], written.data() + at + done, count - done);
                    if (put <= 0) return;
                    done += static_cast<std::size_t>(put);
                }
            }
            ::close(fds[1]);
        });
        std::string got;
        {
            support::PipeInput input(fds[0]);
            std::vector<char> area(read_size);
            for (long count; (count = input.read_some(area.data(), area.size())) > 0;) {
                ASSERT_LE(static_cast<std::size_t>(count), read_size);
                got.append(area.data(), static_cast<std::size_t>(count));
            }
        }
        writer.join();
        ::close(fds[0]);
        EXPECT_EQ(got, written) << read_size;
    }
}

}  // namespace
