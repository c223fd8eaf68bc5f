#pragma once
// A regular output file is written under a temporary name beside it and put
// in its place only once it is complete, so that a run that fails, or is
// ended by a signal, leaves the file as it was. One such file at a time.

#include <string>

namespace support {

// Creates the temporary for the file at `path`, in the folder of the file it
// finally names (a symbolic link stays and points at the new file), with the
// permissions a newly created file gets. Returns its descriptor, or -1 with
// errno set.
int open_temporary_output(const std::string& path);
// Puts the temporary in the place of its file. 0, or the errno of the failure
// (the temporary is then still there, for remove_temporary_output).
int put_temporary_output_in_place();
// Removes the temporary, if there is one. Safe in a signal handler.
void remove_temporary_output();
// From now on, the signals that end a run remove the temporary first. To be
// called before any other thread starts.
void remove_temporary_output_on_signals();

}  // namespace support
