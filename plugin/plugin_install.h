// The plug-in library's installation into the browsers: the Netscape
// plug-in and its scripting file copied into each browser's folders, and
// the control registered by the registration tool.
#pragma once

#include <string>

extern "C" {
// "-install" or "-uninstall", with "-path <folder>" for the folder the
// library is taken from; anything else does nothing. Always 0.
int EntryAdmin(void* window, void* instance, const char* commandLine, int show);
}

int PluginInstall(const char* commandLine);
int PluginUninstall(const char* commandLine);
// The file work for every browser found, from the library in the source
// folder (ending with '/').
void InstallBrowserPlugins(bool install, const std::string& sourceFolder);

// The file names: the Netscape plug-in ("np" + prefix + "plg.so") and the
// scripting files, the Java class named after its class and the XPCOM
// type library ("nsI" + prefix + "plg.xpt").
std::string PluginNetscapeFileName();
std::string PluginJavaClassFileName();
std::string PluginTypeLibraryFileName();
// The registration tool's name (prefix + "xregsvr"), beside the library.
std::string PluginRegistrationToolName();
