// daywall: makes the day's background image of the Bing home page the current
// user's desktop wallpaper. One start is one refresh: find the image's address
// on the page, keep the image in ./.data/ under the working directory, hand its
// absolute path to the desktop, end. Whoever starts it decides how often.
#include <re2/re2.h>

#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "platform/error.h"
#include "platform/files.h"
#include "platform/https.h"
#include "platform/log.h"
#include "platform/wallpaper.h"

namespace {

// The page that is read, and the host the image is fetched from.
const std::string url = "https://www.bing.com/";
const std::string domain = "https://cn.bing.com/";

// The image's site-relative address is the match without the attribute, its
// opening quote and the leading "/" (28 bytes); the file name is the address
// without its first 6 bytes.
constexpr std::string_view imagePattern = R"(data-ultra-definition-src=".+?\.jpg)";
constexpr std::size_t prefixCut = 28;
constexpr std::size_t nameCut = 6;

// The store, under the working directory rather than beside the executable.
const std::string dir = "./.data/";

}  // namespace

void setImageAsWallpaper();
std::pair<std::string, std::string> getImageURL();
std::string downloadImg(const std::string& url, const std::string& imgFileName);
std::pair<bool, Error> exists(const std::string& path);

int main() {
    prepareLog();
    setImageAsWallpaper();
    return 0;
}

void setImageAsWallpaper() {
    auto [imgURL, imgFilename] = getImageURL();
    std::string file = downloadImg(imgURL, imgFilename);
    setWallpaper(file);
    logInfo("Enjoy, bye.");
}

std::pair<std::string, std::string> getImageURL() {
    auto [response, err] = httpGet(url, BodyUse::whole);
    if (!err.empty()) logFatal(err);

    // Latin-1 makes every byte one character, so an invalid UTF-8 byte inside
    // the address is matched like any other; the pattern itself is ASCII, and no
    // multi-byte UTF-8 sequence holds a line feed or a '.', so matches are the
    // same as on text read as UTF-8.
    RE2::Options options;
    options.set_encoding(RE2::Options::EncodingLatin1);
    options.set_log_errors(false);
    // The pattern as RE2's own view, re2::StringPiece, which is RE2's own class
    // or Abseil's string_view depending on how RE2 was built; std::string_view
    // converts to neither, but both are made from a pointer and a length.
    RE2 re(re2::StringPiece(imagePattern.data(), imagePattern.size()), options);

    // A body that breaks off is searched as far as it arrived.
    auto [page, ignoredReadErr] = readWholeBody(*response);
    std::string_view htmlData = page.text();

    // Every match ends in ".jpg" and lies within one line, so none starts before
    // the line of the page's first ".jpg": the search begins there, and a page
    // without one is not searched at all.
    re2::StringPiece match;
    bool found = false;
    if (std::size_t firstJpg = htmlData.find(".jpg"); firstJpg != std::string_view::npos) {
        std::size_t lineStart = htmlData.rfind('\n', firstJpg);
        lineStart = lineStart == std::string_view::npos ? 0 : lineStart + 1;
        found = re.Match(re2::StringPiece(htmlData.data(), htmlData.size()), lineStart, htmlData.size(),
                         RE2::UNANCHORED, &match, 1);
    }
    // A match too short to leave a file name would make the store directory
    // itself stand in for the image.
    if (!found || match.size() <= prefixCut + nameCut)
        logFatal("Couldn't Find Image URL\nno image address with a file name on the page at " + url);

    std::string siteRelative(match.substr(prefixCut));
    logInfo("Image URL found: " + siteRelative);
    return {domain + siteRelative, siteRelative.substr(nameCut)};
}

std::string downloadImg(const std::string& url, const std::string& imgFileName) {
    auto [dirPresent, dirErr] = exists(dir);
    if (!dirErr.empty()) logFatal("Error finding directory:\n" + dirErr);
    if (!dirPresent) {
        // Runs started together at log-on all find it missing, and only one of
        // them creates it; for the others it is there by now.
        if (Error err = makeDirectory(dir); !err.empty() && !examinePath(dir).err.empty())
            logFatal("Couldn't Create Directory\n" + err);
    }

    // The name is cut from a web page: it must not lead out of the store, and a
    // NUL would silently cut the path short.
    if (imgFileName.find_first_of(std::string_view("/\\\0", 3)) != std::string::npos)
        logFatal("Couldn't Create File\nthe image's name is not a plain file name");
    std::string imageFilePath = dir + imgFileName;

    // The error is dropped: a name that cannot be examined counts as present, and nothing is fetched for it.
    auto [imagePresent, ignoredErr] = exists(imageFilePath);
    if (imagePresent) {
        logInfo("Image file already existed. skip download.");
    } else {
        logInfo("Downloading image file to: " + imageFilePath);
        auto [response, err] = httpGet(url);
        // "Couln't", so spelt: the log's texts are what those who watch it match.
        if (!err.empty()) logFatal("Couln't Download Image\n" + err);
        // An error page stored under the image's name would be used all day.
        int status = httpStatus(*response);
        if (status < 200 || status > 299)
            logFatal("Couln't Download Image\nGet " + url + ": the server answered with status " +
                     std::to_string(status));

        auto [file, createErr] = createImageFile(imageFilePath);
        if (!createErr.empty()) logFatal("Couldn't Create File\n" + createErr);
        // The body goes to the file as it arrives.
        Error saveErr = readBody(*response, [&](std::span<const char> bytes) { return writeImageFile(*file, bytes); });
        if (!saveErr.empty()) {
            // logFatal runs no destructors: the unfinished file is dropped first, leaving nothing in the store.
            file.reset();
            logFatal("Couldn't Save Image\n" + saveErr);
        }
        if (Error publishErr = publishImageFile(std::move(file)); !publishErr.empty())
            logFatal("Couldn't Save Image\n" + publishErr);
    }

    auto [workingDir, err] = workingDirectory();
    if (!err.empty()) logFatal(err);
    return workingDir + imageFilePath.substr(1);
}

std::pair<bool, Error> exists(const std::string& path) {
    PathExamination examination = examinePath(path);
    if (examination.err.empty()) return {true, {}};
    if (examination.missing) return {false, {}};
    return {true, examination.err};
}
