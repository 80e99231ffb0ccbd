#include "files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

namespace {

std::string reason(int error) { return std::strerror(error); }

std::string directoryOf(const std::string& path) {
    std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : path.substr(0, slash + 1);
}

}  // namespace

struct ImageFile {
    int fd = -1;
    std::string path;           // the name the image gets once complete
    std::string temporaryPath;  // empty while the file has no name at all
};

void ImageFileCloser::operator()(ImageFile* file) const {
    if (file->fd >= 0) close(file->fd);
    if (!file->temporaryPath.empty()) unlink(file->temporaryPath.c_str());
    delete file;
}

PathExamination examinePath(const std::string& path) {
    struct stat status;
    if (stat(path.c_str(), &status) == 0) return {};
    int error = errno;
    return {error == ENOENT, "stat " + path + ": " + reason(error)};
}

Error makeDirectory(const std::string& path) {
    if (mkdir(path.c_str(), 0777) == 0) return {};
    return "mkdir " + path + ": " + reason(errno);
}

std::pair<std::string, Error> workingDirectory() {
    std::string directory(256, '\0');
    while (getcwd(directory.data(), directory.size()) == nullptr) {
        if (errno != ERANGE) return {"", reason(errno)};
        directory.resize(directory.size() * 2);
    }
    directory.resize(std::strlen(directory.c_str()));
    return {directory, {}};
}

std::pair<ImageFileHandle, Error> createImageFile(const std::string& path) {
    ImageFileHandle file(new ImageFile);
    file->path = path;
    const std::string directory = directoryOf(path);
    // A file without a name vanishes by itself if the run dies before it is
    // complete.
    file->fd = open(directory.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
    if (file->fd >= 0) return {std::move(file), Error{}};
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)
        return {nullptr, "open " + path + ": " + reason(errno)};

    // File systems without unnamed files get a hidden temporary name instead.
    std::string name = path.substr(directory.size());
    std::string temporary = directory + "." + name + ".XXXXXX";
    file->fd = mkostemp(temporary.data(), O_CLOEXEC);
    if (file->fd < 0) return {nullptr, "open " + path + ": " + reason(errno)};
    file->temporaryPath = temporary;
    mode_t mask = umask(0);
    umask(mask);
    fchmod(file->fd, 0666 & ~mask);
    return {std::move(file), Error{}};
}

Error writeImageFile(ImageFile& file, std::span<const char> bytes) {
    while (!bytes.empty()) {
        ssize_t written = write(file.fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            return "write " + file.path + ": " + reason(errno);
        }
        bytes = bytes.subspan(static_cast<std::size_t>(written));
    }
    return {};
}

Error publishImageFile(ImageFileHandle file) {
    // On disk before it has a name: after a crash the name holds the whole image
    // or nothing.
    if (fsync(file->fd) != 0) return "write " + file->path + ": " + reason(errno);

    if (!file->temporaryPath.empty()) {
        if (close(file->fd) != 0) {
            file->fd = -1;
            return "write " + file->path + ": " + reason(errno);
        }
        file->fd = -1;
        if (rename(file->temporaryPath.c_str(), file->path.c_str()) != 0)
            return "rename " + file->temporaryPath + " " + file->path + ": " + reason(errno);
        file->temporaryPath.clear();
        return {};
    }

    const std::string descriptorPath = "/proc/self/fd/" + std::to_string(file->fd);
    int linked = linkat(AT_FDCWD, descriptorPath.c_str(), AT_FDCWD, file->path.c_str(), AT_SYMLINK_FOLLOW);
    if (linked != 0 && errno == ENOENT)  // no /proc: needs the privilege to link by descriptor
        linked = linkat(file->fd, "", AT_FDCWD, file->path.c_str(), AT_EMPTY_PATH);
    // Another run that fetched the same image got there first; its copy is whole too.
    if (linked != 0 && errno != EEXIST) return "link " + file->path + ": " + reason(errno);
    int closed = close(file->fd);
    file->fd = -1;
    if (closed != 0) return "write " + file->path + ": " + reason(errno);
    return {};
}
