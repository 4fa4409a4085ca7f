// Nothing of its own: the target that builds this file precompiles the
// shared headers (cmake/KeltoPch.cmake) for the targets that reuse them.
