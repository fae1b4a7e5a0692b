/* A shared library without the ONNX Runtime entry point. */
int plimo_not_onnxruntime(void) { return 1; }
