#include "app/installation_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

// The lock is on the folder itself rather than on a file named after it: the
// open descriptor keeps the folder's inode alive while the uninstall removes
// the folder, so no new folder can take its device and inode meanwhile; there
// is no file to name, place or clean up, and wizards of different users for
// one folder exclude each other too. The kernel drops the lock with the
// descriptor however the process ends, and O_CLOEXEC keeps the programs the
// wizard starts (the browser, the self-deletion) from holding it after us.
bool LockInstallationFolder(const std::filesystem::path& folder) {
    const int descriptor = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (descriptor < 0) {
        return true;
    }
    if (flock(descriptor, LOCK_EX | LOCK_NB) == 0) {
        return true;  // held, open until the process ends
    }
    const bool held = errno == EWOULDBLOCK;
    close(descriptor);
    return !held;
}
