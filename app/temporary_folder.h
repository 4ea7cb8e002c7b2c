// The wizard's private folder in the temporary folder. It records the process
// that made it, so that the folders of runs that never removed theirs (a
// killed wizard) can be told from those of wizards still running.
#pragma once

#include <filesystem>
#include <optional>

// Makes "uninst-XXXXXX" in `temp` (mode 0700) with the record of this
// process; nothing when the folder cannot be made.
std::optional<std::filesystem::path> MakePrivateTemporaryFolder(const std::filesystem::path& temp);

// Removes the private folders in `temp` of this user whose recorded process no
// longer exists, except `current`. Folders without a record, of other users,
// and links are left alone.
void RemoveStaleTemporaryFolders(const std::filesystem::path& temp,
                                 const std::filesystem::path& current);
