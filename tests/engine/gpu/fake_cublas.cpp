// A stand-in of cuBLAS for the binding's tests: FAKE_NO_GEMM leaves out cublasGemmEx,
// FAKE_CREATE_FAILS makes cublasCreate_v2 fail. Destroyed handles are counted.
extern "C" {
int fake_cublas_destroyed = 0;
int cublasCreate_v2(void** h) {
#ifdef FAKE_CREATE_FAILS
  return 1;
#endif
  static int handle;
  *h = &handle;
  return 0;
}
int cublasDestroy_v2(void*) {
  ++fake_cublas_destroyed;
  return 0;
}
int cublasSetStream_v2(void*, void*) { return 0; }
#ifndef FAKE_NO_GEMM
int cublasGemmEx() { return 0; }
#endif
}
