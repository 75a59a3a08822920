/* A plug-in interface: plain C. */
#ifndef SCRATCH_PLUGIN_H
#define SCRATCH_PLUGIN_H

#ifdef __cplusplus
extern "C" {
#endif
#pragma GCC visibility push(default)

/* Left incomplete, so callers can hold only pointers to it. */
typedef struct ScratchSource ScratchSource;

/* The caller owns the result and releases it with ScratchSource_Destroy. */
ScratchSource* ScratchSource_Create(int id);
int ScratchSource_Id(const ScratchSource* source);
void ScratchSource_Destroy(ScratchSource* source);
/* Holds -1 until something assigns it. */
extern int scratchShutdownFd;

#pragma GCC visibility pop
#ifdef __cplusplus
}
#endif

#endif
