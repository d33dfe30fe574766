#pragma once
// Faults a test can make happen where the system cannot be made to fail on demand: the Nth
// start of a thread (host/api/ThreadStart.h), the Nth call of the engine's file layer
// (host/OutputFile.h: opens, writes, syncs, links) and the Nth job of a box's worker threads
// running out of memory. Counts run from the call that arms a
// fault; one fault of each kind is armed at a time. Disarmed, a check costs one relaxed load.
//
// Thread safety: arming and counting are atomic; tests arm before a run and disarm after it.

namespace kestrilo {

// Called as a worker thread starts a job (a CSV chunk parsed, a run of rows formatted, a block
// compressed): throws std::bad_alloc when the job is the one armed by failWorkerJob.
void checkWorkerJob();

}  // namespace kestrilo

namespace kestrilo::faults {

// The `nth` thread start from now (1: the next) fails, and every one after it while
// `sticky`; 0 disarms.
void failThreadStart(int nth, bool sticky = false);
// Thread starts since the last failThreadStart.
int threadStarts();

// The `nth` call of the file layer from now fails with `error` (ENOSPC, EIO, ...); with
// error 0 a write at that call writes only part of its bytes (a short write, which the layer
// must carry on from). 0 for nth disarms.
void failFileCall(int nth, int error);
// File-layer calls since the last failFileCall.
int fileCalls();

// The `nth` worker job from now fails as a request for memory that fails (std::bad_alloc on
// the worker's thread); 0 disarms.
void failWorkerJob(int nth);
// Worker jobs since the last failWorkerJob.
int workerJobs();

}  // namespace kestrilo::faults
