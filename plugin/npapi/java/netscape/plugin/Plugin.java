// The browser's plug-in base class, only as far as compiling the plug-in's
// class needs it; the browser brings the real one.
package netscape.plugin;

public class Plugin {
    public int getPeer() {
        return 0;
    }
}
