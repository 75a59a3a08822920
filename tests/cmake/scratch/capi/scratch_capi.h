/* C interface of the scratch counter. */
#ifndef SCRATCH_CAPI_H
#define SCRATCH_CAPI_H
#ifdef __cplusplus
extern "C" {
#endif
/* Untyped, so C callers need no C++ declarations. */
typedef void* ScratchCounterHandle;
ScratchCounterHandle ScratchCounterSetup(void);
/* Returns the total after adding n. */
int ScratchCounterAdd(ScratchCounterHandle handle, int n);
/* Ends the handle's life; it must not be used afterwards. */
void ScratchCounterDestroy(ScratchCounterHandle handle);
#ifdef __cplusplus
}
#endif
#endif
