// The plug-in's LiveConnect class: its natives are the library's
// native_npvrnplg_ exports, reached through the browser's Java bridge.
public class npvrnplg extends netscape.plugin.Plugin {
    public npvrnplg() {
    }

    public native String GetProperty(String name);

    public native void SetProperty(String name, String value);

    public native String EnumProperty(String name, String index);

    public native int Invoke(String name);

    public native int Sign();

    public native void SetBuffer(String data);
}
