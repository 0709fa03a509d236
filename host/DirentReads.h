// Reading dirent records a buffer at a time, the same way for listings and
// queries: one read decoded, and reading on in pieces until a read is empty.
#pragma once

#include <vector>

#include "host/Host.h"

namespace komuhost {

// One read(&count, buffer, bufferSize) of at most count records, decoded into
// *entries (cleared first). B_ERROR when the count written is out of range or
// the records do not decode. A read answering B_OK, or alsoDecoded, has its
// records decoded and its status answered; any other status is answered as is.
template <typename Read>
status_t ReadDecodedDirents(Read read, int32_t count, size_t bufferSize, status_t alsoDecoded,
                            std::vector<Volume::DirEntry>* entries) {
  entries->clear();
  std::vector<uint8_t> buffer(bufferSize);
  int32_t made = count;
  status_t status = read(&made, buffer.data(), buffer.size());
  if (status != B_OK && status != alsoDecoded) return status;
  if (made < 0 || made > count || !Volume::DecodeDirents(buffer.data(), buffer.size(), made, entries))
    return B_ERROR;
  return status;
}

// Calls readPiece(&piece) until a piece is empty (B_OK) or a read fails,
// appending each piece to *entries; B_ERROR once more than maxEntries came.
template <typename ReadPiece>
status_t ReadDirentPieces(ReadPiece readPiece, std::vector<Volume::DirEntry>* entries, size_t maxEntries) {
  for (size_t made = 0; made <= maxEntries;) {
    std::vector<Volume::DirEntry> piece;
    status_t status = readPiece(&piece);
    if (status != B_OK) return status;
    if (piece.empty()) return B_OK;
    made += piece.size();
    entries->insert(entries->end(), piece.begin(), piece.end());
  }
  return B_ERROR;
}

}  // namespace komuhost
