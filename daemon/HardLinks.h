// How the mount shows an object with several parents: a QELT link to a file
// or to a symbolic link is, to Linux, a hard link. Its name looks up the
// target's own node (the same inode number, kind and attributes; st_nlink
// counts the main name and every QELT link), and listings show the target's
// node and type. Removing or renaming the name acts on the link alone, as the
// volume does it. A QELT link to a directory keeps its symbolic link view,
// as do index entries and the extra-parent names ("...", ...).
//
// The daemon asks the volume for a link's target (KOMU_link_target) rather
// than walking the path in the link's text, which a rename of the target
// between the two could make name another object or nothing.
//
// Each target handed out for a link is remembered in Session::linkTargets
// (daemon/LinkTargets.h).
//
// Thread safety: the functions run on request threads as the handlers do.
#pragma once

#include "daemon/Session.h"

namespace komudaemon {

// Whether vnid (a node the caller holds a reference to) is a QELT link shown
// as a hard link; then *target is its target, of which the caller now holds
// a reference too. False, with nothing more held, for anything else (also
// when the target cannot be found at the moment).
bool HardLinkTarget(Session& session, vnode_id vnid, vnode_id* target);

// What the kernel is to see for a held node: the node itself, or for a hard
// link its target, whose reference replaces the link's.
vnode_id PresentedNode(Session& session, vnode_id vnid);

}  // namespace komudaemon
