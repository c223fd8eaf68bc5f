#pragma once
// A regular output file is written under a temporary name beside it and put
// in its place only once it is complete, so that a run that fails, or is
// ended by a signal, leaves the file as it was. Several may be open at once,
// one for each output of a run.

#include <cstddef>
#include <string>

namespace support {

// Creates the temporary for the file at `path`, in the folder of the file it
// finally names (a symbolic link stays and points at the new file), with the
// permissions a newly created file gets. Returns its descriptor, or -1 with
// errno set; `slot` then names the temporary for the calls below.
int open_temporary_output(const std::string& path, std::size_t& slot);
// Puts the temporary in the place of its file. 0, or the errno of the failure
// (the temporary is then still there, for remove_temporary_output).
int put_temporary_output_in_place(std::size_t slot);
// Removes the temporary, if it is still there.
void remove_temporary_output(std::size_t slot);
// Removes every temporary still there. Safe in a signal handler.
void remove_temporary_outputs();
// From now on, the signals that end a run remove the temporary first. To be
// called before any other thread starts.
void remove_temporary_output_on_signals();

}  // namespace support
