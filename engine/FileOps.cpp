// What FileOps has the same on every platform: reading a regular file whole or in pieces, on top
// of each platform's TReadOnlyFile, and the full disk that tests can ask for.
#include "FileOps.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <new>

namespace FileOps {

TRead ReadRegularFile(const fs::path &path, size_t maxBytes, std::string &bytes,
                      std::string &reason) {
    bytes.clear();
    TReadOnlyFile file;
    const TRead opened = file.Open(path, reason);
    if (opened != TRead::Read)
        return opened;
    if (file.Size() > maxBytes)
        return TRead::TooLarge;
    try {
        // What the file holds and one byte more, which tells that it grew while it was read; a
        // growing file gets more room as it needs it, up to one byte beyond the cap.
        bytes.resize(static_cast<size_t>(file.Size()) + 1);
        size_t got = 0;
        for (;;) {
            if (got == bytes.size()) {
                if (bytes.size() > maxBytes)
                    break;
                bytes.resize(std::min(maxBytes + 1, bytes.size() * 2));
            }
            size_t n = 0;
            if (!file.Read(bytes.data() + got, bytes.size() - got, n, reason)) {
                bytes.clear();
                return TRead::Failed;
            }
            if (n == 0)
                break;
            got += n;
        }
        bytes.resize(got);
        bytes.shrink_to_fit();
        if (got > maxBytes) {
            bytes.clear();
            return TRead::TooLarge;
        }
    } catch (const std::bad_alloc &) {
        std::string().swap(bytes);
        reason = "not enough memory";
        return TRead::Failed;
    }
    return TRead::Read;
}

TRead ReadRegularFileInPieces(const fs::path &path, size_t maxBytes, size_t chunkBytes,
                              const std::function<bool(std::string_view)> &take,
                              std::string &reason) {
    TReadOnlyFile file;
    const TRead opened = file.Open(path, reason);
    if (opened != TRead::Read)
        return opened;
    if (file.Size() > maxBytes)
        return TRead::TooLarge;
    std::string buffer;
    try {
        buffer.resize(std::max<size_t>(1, std::min<uint64_t>(chunkBytes, file.Size() + 1)));
    } catch (const std::bad_alloc &) {
        reason = "not enough memory";
        return TRead::Failed;
    }
    uint64_t total = 0;
    for (;;) {
        size_t n = 0;
        if (!file.Read(buffer.data(), buffer.size(), n, reason))
            return TRead::Failed;
        if (n == 0)
            return TRead::Read;
        total += n;
        if (total > maxBytes)
            return TRead::TooLarge;
        if (!take(std::string_view(buffer.data(), n)))
            return TRead::Read;
    }
}

namespace {

std::mutex FaultLock; // guards Fault
std::shared_ptr<const TAppendFault> Fault;

} // namespace

void SetAppendFault(TAppendFault fault) {
    std::lock_guard<std::mutex> hold(FaultLock);
    Fault = fault ? std::make_shared<const TAppendFault>(std::move(fault)) : nullptr;
}

size_t AppendAllowed(std::string_view bytes) {
    std::shared_ptr<const TAppendFault> fault;
    {
        std::lock_guard<std::mutex> hold(FaultLock);
        fault = Fault;
    }
    return fault ? std::min(bytes.size(), (*fault)(bytes)) : bytes.size();
}

} // namespace FileOps
