// The card tool.
#include "cardwatch/app/card_watch_app.h"

int main(int argc, char** argv) { return cardwatch::CCardWatchApp::Run(argc, argv); }
