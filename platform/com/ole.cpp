/*
 * Defines the identifiers by which a control and its container ask each other for interfaces,
 * services and categories. Each is parsed from its text during start-up, in the order written
 * here. Code that runs in another file's static initialisers therefore cannot count on them being
 * set.
 */
#include "platform/com/ole.h"

namespace com {

const IID IID_IServiceProvider = GuidOf("{6D5140C1-7436-11CE-8034-00AA006009FA}");
const IID IID_IOleClientSite = GuidOf("{00000118-0000-0000-C000-000000000046}");
const IID IID_IOleObject = GuidOf("{00000112-0000-0000-C000-000000000046}");
const IID IID_IOleWindow = GuidOf("{00000114-0000-0000-C000-000000000046}");
const IID IID_IOleInPlaceObject = GuidOf("{00000113-0000-0000-C000-000000000046}");
const IID IID_IOleInPlaceObjectWindowless = GuidOf("{1C2056CC-5EF4-101B-8BC8-00AA003E3B29}");
const IID IID_IOleInPlaceActiveObject = GuidOf("{00000117-0000-0000-C000-000000000046}");
const IID IID_IOleControl = GuidOf("{B196B288-BAB4-101A-B69C-00AA00341D07}");
const IID IID_IViewObject = GuidOf("{0000010D-0000-0000-C000-000000000046}");
// A derived interface has its own identifier, so an object offering IViewObjectEx must answer for
// the base view interfaces separately.
const IID IID_IViewObject2 = GuidOf("{00000127-0000-0000-C000-000000000046}");
const IID IID_IViewObjectEx = GuidOf("{3AF24292-0C96-11CE-A0CF-00AA00600AB8}");
const IID IID_ISupportErrorInfo = GuidOf("{DF0B3D60-548F-101B-8E65-08002B2BD119}");
const IID IID_IConnectionPointContainer = GuidOf("{B196B284-BAB4-101A-B69C-00AA00341D07}");
const IID IID_IConnectionPoint = GuidOf("{B196B286-BAB4-101A-B69C-00AA00341D07}");
const IID IID_IPropertyNotifySink = GuidOf("{9BFBBC02-EFF1-101A-84ED-00AA00341D07}");
const IID IID_IWebBrowser2 = GuidOf("{D30C1661-CDAF-11D0-8A3E-00C04FC9E26E}");
const IID IID_IWebBrowserApp = GuidOf("{0002DF05-0000-0000-C000-000000000046}");
const IID IID_IBindStatusCallback = GuidOf("{79EAC9C1-BAF9-11CE-8C82-00AA004BA90B}");
const IID IID_IBindHost = GuidOf("{FC4801A1-2BA9-11CF-A229-00AA003D7352}");
// Ours: the container's message queue has no standard interface.
const IID IID_IMessagePump = GuidOf("{6C1B0E52-8A3D-4F27-9B41-2E7D05C3A914}");
// Service identifiers reuse interface ones; QueryService takes the two as separate arguments, so
// they cannot be confused. These copies must stay below their sources, or they would copy GUIDs
// that are still zero.
const GUID SID_SWebBrowserApp = IID_IWebBrowserApp;
const GUID SID_IBindHost = IID_IBindHost;
const GUID SID_SMessagePump = IID_IMessagePump;
const CATID CATID_SafeForScripting = GuidOf("{7DD95801-9882-11CF-9FA9-00AA006C42C4}");
const CATID CATID_SafeForInitializing = GuidOf("{7DD95802-9882-11CF-9FA9-00AA006C42C4}");

}  // namespace com
