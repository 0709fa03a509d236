// Listings through fs_entry (see Host.h): what a kernel does around the
// directory, attribute directory and indices directory slots, and decoding
// the dirent records they write.
#include <cstring>

#include "host/DirentReads.h"
#include "host/Host.h"
#include "host/RecordBytes.h"
#include "kernel/Dirent.h"
#include "kernel/Kernel.h"

namespace komuhost {

// Opens, reads, rewinds and closes three kinds of listing, and decodes the packed records they
// give. An open call leaves a cookie in an OpenListing, whose kind then picks the slots for every
// later call on it. ReadListingRaw makes the slot call, ReadListing decodes its buffer through
// DecodeDirents, and ReadRestOfListing repeats that until a piece is empty. CloseListing must end
// each opened listing, as it frees the cookie and puts back the reference. Decoding appends to
// *entries, and records decoded before a bad one stay there.
bool Volume::DecodeDirents(const void* buffer, size_t bufferSize, int32_t count, std::vector<DirEntry>* entries) {
  const uint8_t* bytes = static_cast<const uint8_t*>(buffer);
  size_t offset = 0;
  for (int32_t i = 0; i < count; i++) {
    // The subtraction cannot wrap: the reclen check below keeps offset at or under bufferSize.
    // This check comes first so that the fixed fields can be read at all.
    if (bufferSize - offset < DIRENT_FIXED_SIZE) return false;
    const uint8_t* record = bytes + offset;
    DirEntry entry;
    entry.dev = FieldAt<int32_t>(record, offsetof(komu_dirent, d_dev));
    entry.pdev = FieldAt<int32_t>(record, offsetof(komu_dirent, d_pdev));
    entry.ino = FieldAt<int64_t>(record, offsetof(komu_dirent, d_ino));
    entry.pino = FieldAt<int64_t>(record, offsetof(komu_dirent, d_pino));
    entry.reclen = FieldAt<uint16_t>(record, offsetof(komu_dirent, d_reclen));
    // A reclen of 0 would decode the same record again and again, and one past the end would carry
    // offset out of the buffer. With bufferSize 4096 and offset 4000, 96 bytes are left, so a
    // reclen of 100 is refused.
    if (entry.reclen < DIRENT_FIXED_SIZE || entry.reclen > bufferSize - offset) return false;
    const char* name = reinterpret_cast<const char*>(record + DIRENT_NAME_OFFSET);
    size_t room = entry.reclen - DIRENT_NAME_OFFSET;
    size_t length = strnlen(name, room);
    // strnlen gives room when it finds no NUL within the record. The length must also match
    // exactly: a name of 3 bytes needs a reclen of DIRENT_FIXED_SIZE + 3, so a record padded to a
    // larger size is refused.
    if (length == room || DIRENT_FIXED_SIZE + length != entry.reclen) return false;
    entry.name.assign(name, length);
    offset += entry.reclen;
    entries->push_back(std::move(entry));
  }
  return true;
}

status_t Volume::OpenDirectory(vnode_id vnid, OpenListing* listing) {
  return OpenListingOfNode(Slot(&vnode_ops::opendir), ListingKind::kDirectory, vnid, listing);
}

status_t Volume::OpenAttributes(vnode_id vnid, OpenListing* listing) {
  return OpenListingOfNode(Slot(&vnode_ops::open_attrdir), ListingKind::kAttributes, vnid, listing);
}

// Shared by the two kinds that belong to a vnode, whose open slots have the same signature; a slot
// that is not offered arrives as nullptr and is answered before a reference is taken.
status_t Volume::OpenListingOfNode(int (*open)(void* ns, void* node, void** cookie), ListingKind kind,
                                   vnode_id vnid, OpenListing* listing) {
  if (open == nullptr) return B_UNSUPPORTED;
  auto caller = Caller();
  OpenListing opened;
  opened.kind = kind;
  opened.vnid = vnid;
  status_t status = kernel::get_vnode(nsid_, vnid, &opened.node);
  if (status != B_OK) return status;
  status = open(ns_, opened.node, &opened.cookie);
  if (status != B_OK) {
    // The failed listing is never handed out, so nobody else could give this reference back.
    kernel::put_vnode(nsid_, vnid);
    return status;
  }
  *listing = opened;
  return B_OK;
}

status_t Volume::OpenIndices(OpenListing* listing) {
  auto openIndexdir = Slot(&vnode_ops::open_indexdir);
  if (openIndexdir == nullptr) return B_UNSUPPORTED;
  auto caller = Caller();
  OpenListing opened;
  // vnid and node keep their defaults, 0 and nullptr, as no reference is taken; CloseListing goes
  // by this kind to know that it has none to put back.
  opened.kind = ListingKind::kIndices;
  status_t status = openIndexdir(ns_, &opened.cookie);
  if (status != B_OK) return status;
  *listing = opened;
  return B_OK;
}

status_t Volume::ReadListingRaw(const OpenListing& listing, int32_t* count, void* buffer, size_t bufferSize) {
  auto caller = Caller();
  komu_dirent* records = static_cast<komu_dirent*>(buffer);
  switch (listing.kind) {
    case ListingKind::kDirectory: {
      auto readdir = Slot(&vnode_ops::readdir);
      if (readdir == nullptr) return B_UNSUPPORTED;
      return readdir(ns_, listing.node, listing.cookie, count, records, bufferSize);
    }
    case ListingKind::kAttributes: {
      auto readAttrdir = Slot(&vnode_ops::read_attrdir);
      if (readAttrdir == nullptr) return B_UNSUPPORTED;
      return readAttrdir(ns_, listing.node, listing.cookie, count, records, bufferSize);
    }
    case ListingKind::kIndices: {
      auto readIndexdir = Slot(&vnode_ops::read_indexdir);
      if (readIndexdir == nullptr) return B_UNSUPPORTED;
      return readIndexdir(ns_, listing.cookie, count, records, bufferSize);
    }
  }
  // Reached only when kind holds a value outside the enum.
  return B_BAD_VALUE;
}

status_t Volume::ReadListing(const OpenListing& listing, int32_t count, size_t bufferSize,
                             std::vector<DirEntry>* entries) {
  auto read = [&](int32_t* made, void* buffer, size_t size) { return ReadListingRaw(listing, made, buffer, size); };
  // B_EDEADLK is the one status besides B_OK whose records are decoded too, so a caller may get
  // entries together with that status.
  return ReadDecodedDirents(read, count, bufferSize, B_EDEADLK, entries);
}

status_t Volume::ReadRestOfListing(const OpenListing& listing, std::vector<DirEntry>* entries, int32_t count,
                                   size_t bufferSize, size_t maxEntries) {
  // With count 64 and a buffer with room for them, 150 names come as 64, 64 and 22, and a fourth,
  // empty read ends it. The limit is checked between pieces: with maxEntries 100, the second piece
  // brings 128, all appended, and the answer is B_ERROR. A piece read with a status other than
  // B_OK is not appended. Each read enters its own caller scope, so an identity changed meanwhile
  // applies from the next piece.
  auto readPiece = [&](std::vector<DirEntry>* piece) { return ReadListing(listing, count, bufferSize, piece); };
  return ReadDirentPieces(readPiece, entries, maxEntries);
}

// Cookie and reference stay as they are, so the listing can be read again and still has to be
// closed.
status_t Volume::RewindListing(const OpenListing& listing) {
  auto caller = Caller();
  switch (listing.kind) {
    case ListingKind::kDirectory: {
      auto rewinddir = Slot(&vnode_ops::rewinddir);
      return rewinddir == nullptr ? B_UNSUPPORTED : rewinddir(ns_, listing.node, listing.cookie);
    }
    case ListingKind::kAttributes: {
      auto rewindAttrdir = Slot(&vnode_ops::rewind_attrdir);
      return rewindAttrdir == nullptr ? B_UNSUPPORTED : rewindAttrdir(ns_, listing.node, listing.cookie);
    }
    case ListingKind::kIndices: {
      auto rewindIndexdir = Slot(&vnode_ops::rewind_indexdir);
      return rewindIndexdir == nullptr ? B_UNSUPPORTED : rewindIndexdir(ns_, listing.cookie);
    }
  }
  return B_BAD_VALUE;
}

status_t Volume::CloseListing(OpenListing* listing) {
  if (listing->cookie == nullptr) return B_BAD_VALUE;
  auto caller = Caller();
  status_t status = B_UNSUPPORTED;
  switch (listing->kind) {
    case ListingKind::kDirectory: {
      auto closedir = Slot(&vnode_ops::closedir);
      auto freeDircookie = Slot(&vnode_ops::free_dircookie);
      // Checked before either slot runs, here and in the other kinds, so a refusal leaves the
      // listing open with its cookie and reference.
      if (closedir == nullptr || freeDircookie == nullptr) return B_UNSUPPORTED;
      status = closedir(ns_, listing->node, listing->cookie);
      freeDircookie(ns_, listing->node, listing->cookie);
      break;
    }
    case ListingKind::kAttributes: {
      auto closeAttrdir = Slot(&vnode_ops::close_attrdir);
      auto freeAttrdircookie = Slot(&vnode_ops::free_attrdircookie);
      if (closeAttrdir == nullptr || freeAttrdircookie == nullptr) return B_UNSUPPORTED;
      status = closeAttrdir(ns_, listing->node, listing->cookie);
      freeAttrdircookie(ns_, listing->node, listing->cookie);
      break;
    }
    case ListingKind::kIndices: {
      auto closeIndexdir = Slot(&vnode_ops::close_indexdir);
      auto freeIndexdircookie = Slot(&vnode_ops::free_indexdircookie);
      if (closeIndexdir == nullptr || freeIndexdircookie == nullptr) return B_UNSUPPORTED;
      status = closeIndexdir(ns_, listing->cookie);
      // This slot takes a node like the other free slots, but an indices listing has none to give.
      freeIndexdircookie(ns_, nullptr, listing->cookie);
      break;
    }
  }
  // Only after the close and free slots, which still use the node. The reset that follows clears
  // the cookie, so a second close answers B_BAD_VALUE.
  if (listing->kind != ListingKind::kIndices) kernel::put_vnode(nsid_, listing->vnid);
  *listing = OpenListing();
  return status;
}

}  // namespace komuhost
