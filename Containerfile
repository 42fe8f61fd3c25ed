# The static okaygate alone, as the container's entrypoint (PID 1). It needs
# no privilege, and a scratch image has no user database: a numeric user.
# Built for each architecture from dist/okaygate-linux-<arch>, copied into
# the build context as "okaygate": `cmake --build build --target image`.
FROM scratch
ARG VERSION=unknown
ARG REVISION=unknown
ARG CREATED=1970-01-01T00:00:00Z
LABEL org.opencontainers.image.title="okaygate" \
      org.opencontainers.image.description="Waits until /etc/i_am_okay can be opened, says so, then idles until a signal ends it" \
      org.opencontainers.image.version="${VERSION}" \
      org.opencontainers.image.revision="${REVISION}" \
      org.opencontainers.image.licenses="Apache-2.0" \
      org.opencontainers.image.created="${CREATED}"
COPY okaygate /okaygate
USER 65532:65532
ENTRYPOINT ["/okaygate"]
