// File names and paths for fhslink: the name a partner announces, reduced to
// a safe base name inside the receive folder, and the DOS-style paths the
// command line may carry. Used by the transfer session and the command line.
#pragma once

#include <string>

/// The base name to store a file under that the partner announced as
/// `announced`: what follows the last '/' or '\', with blanks and control
/// characters (which would split a log line or confuse a listing) turned
/// into '_'. Empty when nothing usable is left ("", ".", "..").
std::string received_base_name(const std::string& announced);

/// A name from the partner fit for the console: control characters (which
/// could drive the operator's terminal) become '?'.
std::string printable(const std::string& name);

/// A path from the command line as this system reads DOS paths: '\' is '/'.
std::string host_form(const std::string& path);

/// `name` inside the folder `dir` as it was written, joined with the
/// separator that folder uses ('\' when it has only backslashes, else '/').
std::string path_in(const std::string& dir, const std::string& name);
