#include "Updates/UpdateChecker.h"

#include <cstdlib>
#include <sstream>

namespace qv {
namespace {

// The decimal numbers of a dotted version; pieces that are not numbers are left out.
std::vector<long long> versionNumbers(const std::string& version) {
    std::vector<long long> numbers;
    std::stringstream pieces(version);
    std::string piece;
    while (std::getline(pieces, piece, '.')) {
        if (piece.empty() || piece.find_first_not_of("0123456789") != std::string::npos ||
            piece.size() > 18) {
            continue;
        }
        numbers.push_back(std::strtoll(piece.c_str(), nullptr, 10));
    }
    return numbers;
}

}  // namespace

UpdateChecker::UpdateChecker(std::string currentVersion)
    : currentVersion_(std::move(currentVersion)) {}

// No feed is asked yet: the program never reports an update.
void UpdateChecker::checkForUpdate() {}

void UpdateChecker::openDownload() {}

bool UpdateChecker::isNewer(const std::string& a, const std::string& b) {
    const auto x = versionNumbers(a);
    const auto y = versionNumbers(b);
    for (std::size_t i = 0; i < std::max(x.size(), y.size()); ++i) {
        const long long p = i < x.size() ? x[i] : 0;
        const long long q = i < y.size() ? y[i] : 0;
        if (p != q) {
            return p > q;
        }
    }
    return false;
}

}  // namespace qv
