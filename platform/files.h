#pragma once

#include <memory>
#include <span>
#include <string>
#include <utility>

#include "error.h"

// Examines path (following links). Where that fails, the error comes with
// whether it means that nothing is there.
struct PathExamination {
    bool missing = false;
    Error err;
};
PathExamination examinePath(const std::string& path);

// Creates one directory (not its parents). Error: "mkdir <path>: <reason>".
Error makeDirectory(const std::string& path);

// The process's current working directory as the system reports it.
std::pair<std::string, Error> workingDirectory();

// An image being written into the store. Its bytes go to a file without a name
// (or with a temporary one) in the same directory, and the file appears under
// the image's own name only once it is complete, so a run that dies mid-copy
// never leaves a partial image behind. Dropping an unpublished ImageFile
// removes what was written.
struct ImageFile;
struct ImageFileCloser {
    void operator()(ImageFile* file) const;
};
using ImageFileHandle = std::unique_ptr<ImageFile, ImageFileCloser>;

// Starts the image that is to appear at path. Error: "open <path>: <reason>".
std::pair<ImageFileHandle, Error> createImageFile(const std::string& path);

// Error: "write <path>: <reason>".
Error writeImageFile(ImageFile& file, std::span<const char> bytes);

// Makes the complete file durable, closes it and gives it its name. Where
// another run has published the same image meanwhile, that one stays.
Error publishImageFile(ImageFileHandle file);
