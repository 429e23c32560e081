// zv-shazam: identifies the song in an audio file and prints one JSON line.
#include "common/fdio.h"
#include "recognition/run.h"

int main(int argc, char** argv) {
  zv::DiscardStderrStream();  // standard error carries our lines alone
  return zv::recognition::RunRecognition(argc, argv);
}
