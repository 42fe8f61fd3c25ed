# okaygate alone, as the container's entrypoint (PID 1), with its ready
# probe as the health check. Static executables, no privilege needed; a
# scratch image has no user database: a numeric user. Built for each
# architecture from dist/okaygate-linux-<arch> and
# dist/okaygate-ready-linux-<arch>, copied into a build context as
# "okaygate" and "okaygate-ready" beside "marker/" and "etc/":
# `cmake --build build --target image` (podman) or
# `cmake --build build --target image-context` and then
# `docker build -t okaygate:1.0.0 build/image-context` (the context holds
# this file, its version, revision and date filled in).
#
# /etc/i_am_okay is a symbolic link into /marker, a folder of its own: a
# volume, emptyDir, ConfigMap or Secret mounted at /marker flips the gate,
# also with a read-only root; a dangling link counts as missing. A folder
# mounted over /etc, or the marker copied in, works as well.
FROM scratch
ARG VERSION=unknown
ARG REVISION=unknown
ARG CREATED=1970-01-01T00:00:00Z
LABEL org.opencontainers.image.title="okaygate" \
      org.opencontainers.image.description="Waits until /etc/i_am_okay can be opened, says so, then idles until a signal ends it" \
      org.opencontainers.image.version="${VERSION}" \
      org.opencontainers.image.revision="${REVISION}" \
      org.opencontainers.image.licenses="Apache-2.0 AND MIT" \
      org.opencontainers.image.created="${CREATED}"
COPY okaygate okaygate-ready /
COPY --chown=65532:65532 marker /marker
COPY etc /etc
USER 65532:65532
# Healthy once the gate has passed, checked every 5 seconds; while it
# waits, "starting" (a gate that waits is not broken), for up to a year.
HEALTHCHECK --interval=5s --timeout=3s --start-period=8760h --retries=1 CMD ["/okaygate-ready"]
ENTRYPOINT ["/okaygate"]
