// The target that precompiles the standard headers most translation units include (see the
// top-level CMakeLists.txt); it compiles nothing of its own.
