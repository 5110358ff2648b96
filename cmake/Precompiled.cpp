// The source of a shared precompiled header (cmake/BuildSpeed.cmake).
