// Facts handed to the page when the server is built: its version and the
// host's limits that the page relies on. The build writes them in place of
// the @…@ names, so this is the one module that cannot be loaded as it is in
// the source tree (the others take these as parameters).

export const VERSION = '@ZANDREL_VERSION@';
// Threads of one test at most (limits::kMaxThreads).
export const MAX_THREADS = @ZANDREL_MAX_THREADS@;
// Timeline events the host keeps from the start of a session, however many
// it drops later (limits::kTimelineHead).
export const TIMELINE_HEAD = @ZANDREL_TIMELINE_HEAD@;
