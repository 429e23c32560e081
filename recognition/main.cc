// zv-shazam: identifies the song in an audio file and prints one JSON line.
#include "recognition/run.h"

int main(int argc, char** argv) { return zv::recognition::RunRecognition(argc, argv); }
