// komufs [-f] [-d] [-s] [-o opt,...] MOUNTPOINT (see daemon/Daemon.h).
#include "daemon/Daemon.h"

int main(int argc, char** argv) { return komudaemon::RunDaemon(argc, argv); }
