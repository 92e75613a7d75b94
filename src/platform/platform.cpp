// The POSIX implementations of the platform layer live beside their headers.
