// The user's and the system's standard folders, by provider number, and the
// private scratch folders built on them.
//
// Provider numbers (what standardFolder answers):
//   0-5        desktop, documents, downloads, music, pictures, videos: the
//              XDG_DESKTOP_DIR, _DOCUMENTS_, _DOWNLOAD_, _MUSIC_, _PICTURES_,
//              _VIDEOS_ entry of "<config>/user-dirs.dirs" when it names
//              "$HOME", "$HOME/..." or an absolute path, else ~/Desktop,
//              ~/Documents, ~/Downloads, ~/Music, ~/Pictures, ~/Videos
//   6          home: $HOME, or the account's home when HOME is unset or empty
//   7          temporary: $TMPDIR when absolute, else /tmp; always ends in '/'
//   8, 10, 12  config: $XDG_CONFIG_HOME, else ~/.config
//   9          data: $XDG_DATA_HOME, else ~/.local/share
//   11         cache: $XDG_CACHE_HOME, else ~/.cache
//   24         <data>/applications
//   25         /usr/local/share/applications
//   26, 27     /usr/share/applications
//   30         <data>/fonts
//   any other  the desktop (number 0)
// An XDG_* variable that is unset, empty or not absolute is ignored. Answers
// carry no trailing '/' (except 7 and the root itself). When no home can be
// found the folders below it answer "".
//
// The environment and user-dirs.dirs are read on every call, so a change of
// HOME or XDG_* shows at once. Safe on any thread as far as the environment
// is: a thread calling setenv at the same time races with these reads.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace ry::plat {

std::string standardFolder(int providerNumber);

// The system's font folders beside the user's (<data>/fonts):
// "/usr/local/share/fonts", "/usr/share/fonts".
std::vector<std::string> systemFontFolders();

// The value of the environment variable `name`; "" when the name is empty,
// holds '=' or NUL, or the variable is unset.
std::string environmentValue(std::string_view name);

// A per-user folder on tmpfs for state that must not outlive a reboot:
// "$XDG_RUNTIME_DIR/<name>" when XDG_RUNTIME_DIR is absolute, else
// "/dev/shm/<name>-<effective uid>". Only the path: nothing is created or
// checked (preparePrivateFolder does that).
std::string userRuntimeFolder(std::string_view name);

// Removes the variable `name` from this process's environment, so children
// started later do not inherit it; false when the name is empty, holds '='
// or NUL, or the removal failed. Call it before other threads read the
// environment.
bool removeEnvironmentVariable(std::string_view name);

// Creates a new directory, mode 0700, named `prefix` followed by six unique
// characters (mkdtemp), and answers its path; "" when it cannot be created
// (a missing or unwritable parent). `prefix` may be relative.
std::string makeUniqueDirectory(std::string_view prefix);

}  // namespace ry::plat
