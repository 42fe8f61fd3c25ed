# The static okaygate alone, as the container's entrypoint (PID 1). It needs
# no privilege, and a scratch image has no user database: a numeric user.
# Built from the executable that CMake made: `cmake --build build --target image`.
FROM scratch
COPY okaygate /okaygate
USER 65532:65532
ENTRYPOINT ["/okaygate"]
