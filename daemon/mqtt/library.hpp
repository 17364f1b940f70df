#pragma once
// libmosquitto's process-wide set-up (its TLS library, its random source), held while any
// client exists: the first use starts it, the last one ends it.
namespace dustel::mqtt {

class LibraryUse {
  public:
    LibraryUse();
    ~LibraryUse();
    LibraryUse(const LibraryUse&) = delete;
    LibraryUse& operator=(const LibraryUse&) = delete;
};

}  // namespace dustel::mqtt
