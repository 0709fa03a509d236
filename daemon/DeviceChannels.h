// Channels of the FUSE device: a worker of the session loop opens the device
// again and binds the new descriptor to the mount's connection, so that it
// reads requests from the connection's one queue through a descriptor of its
// own and answers them on it (the kernel matches an answer only with the
// requests read through the same descriptor). Workers on their own
// descriptors do not share the kernel's lock and table of requests under way.
//
// Every channel open is also noted in a fixed table, so that a forked child
// (a checkpoint's writer) can close them all: a child that outlives a killed
// daemon must not keep its mount alive.
//
// Thread safety: any thread may open and close channels;
// CloseChannelsInForkedChild is for the child of a fork alone.
#pragma once

namespace komudaemon {

// A new non-blocking, close-on-exec descriptor bound to the connection of
// sessionFd: the descriptor, or -errno (the kernel cannot clone, or the
// process has no descriptors left); the caller closes it with CloseChannel.
int OpenChannel(int sessionFd);
void CloseChannel(int channel);
// In a forked child: closes every channel that was open at the fork.
// Calls nothing but close(2).
void CloseChannelsInForkedChild();

}  // namespace komudaemon
