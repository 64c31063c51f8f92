// The user's internet accounts, gathered from the calendar and contacts stores; printed as one
// JSON object {available, provider, accounts, reason?}. Each access answer is awaited at most
// 60 seconds; a store without an answer by then counts as refused.
import Contacts
import EventKit
import Foundation

final class Account {
    let label: String
    var provider: String
    let identifier: String?
    var capabilities = Set<String>()
    init(label: String, provider: String, identifier: String?) {
        self.label = label
        self.provider = provider
        self.identifier = identifier
    }
}

var accounts: [String: Account] = [:]
var order: [String] = []
var titleIndex: [String: String] = [:]

func normalise(_ title: String) -> String {
    return title.lowercased().trimmingCharacters(in: .whitespacesAndNewlines)
}

func account(key: String, label: String, provider: String, identifier: String?) -> Account {
    if let existing = accounts[key] { return existing }
    let made = Account(label: label, provider: provider, identifier: identifier)
    accounts[key] = made
    order.append(key)
    titleIndex[normalise(label)] = key
    return made
}

func waitForAccess(_ ask: (@escaping (Bool) -> Void) -> Void) -> Bool {
    let done = DispatchSemaphore(value: 0)
    var granted = false
    ask { ok in
        granted = ok
        done.signal()
    }
    return done.wait(timeout: .now() + 60) == .success && granted
}

func calendarProvider(_ source: EKSource) -> String {
    let title = source.title.lowercased()
    switch source.sourceType {
    case .exchange: return "microsoft"
    case .mobileMe: return "icloud"
    case .calDAV:
        if title.contains("icloud") || title.contains("me.com") || title.contains("mac.com") { return "icloud" }
        if title.contains("gmail") || title.contains("google") { return "google" }
        if title.contains("yahoo") { return "yahoo" }
        if title.contains("outlook") || title.contains("office365") || title.contains("microsoft") { return "microsoft" }
        return "caldav"
    case .local: return "local"
    default: return "other"
    }
}

func containerProvider(_ container: CNContainer) -> String {
    let name = container.name.lowercased()
    switch container.type {
    case .exchange: return "microsoft"
    case .cardDAV:
        if name.contains("icloud") { return "icloud" }
        if name.contains("gmail") || name.contains("google") { return "google" }
        return "carddav"
    case .local: return "local"
    default: return "other"
    }
}

let eventStore = EKEventStore()
let calendarGranted = waitForAccess { reply in
    if #available(macOS 14.0, *) {
        eventStore.requestFullAccessToEvents { ok, _ in reply(ok) }
    } else {
        eventStore.requestAccess(to: .event) { ok, _ in reply(ok) }
    }
}
if calendarGranted {
    for source in eventStore.sources {
        if source.sourceType == .subscribed || source.sourceType == .birthdays { continue }
        let calendars = source.calendars(for: .event)
        let lists = source.calendars(for: .reminder)
        if source.sourceType == .local && calendars.isEmpty && lists.isEmpty { continue }
        let a = account(key: source.sourceIdentifier, label: source.title, provider: calendarProvider(source),
                        identifier: source.sourceIdentifier)
        if !calendars.isEmpty { a.capabilities.insert("calendar") }
        if !lists.isEmpty { a.capabilities.insert("reminders") }
    }
}

let contactStore = CNContactStore()
let contactsGranted = waitForAccess { reply in
    contactStore.requestAccess(for: .contacts) { ok, _ in reply(ok) }
}
if contactsGranted, let containers = try? contactStore.containers(matching: nil) {
    for container in containers {
        if container.type == .local { continue }
        let provider = containerProvider(container)
        if let key = titleIndex[normalise(container.name)], let existing = accounts[key] {
            existing.capabilities.insert("contacts")
            if ["caldav", "carddav", "other"].contains(existing.provider) { existing.provider = provider }
            continue
        }
        let a = account(key: container.identifier, label: container.name, provider: provider,
                        identifier: container.identifier)
        a.capabilities.insert("contacts")
    }
}

var listed: [[String: Any]] = order.compactMap { key in
    guard let a = accounts[key] else { return nil }
    var o: [String: Any] = [
        "id": a.identifier ?? a.label, "provider": a.provider, "label": a.label,
        "capabilities": a.capabilities.sorted(), "authenticated": true,
    ]
    if let identifier = a.identifier { o["identifier"] = identifier }
    return o
}
listed.sort { (($0["label"] as? String) ?? "").lowercased() < (($1["label"] as? String) ?? "").lowercased() }

var answer: [String: Any] = ["available": true, "provider": "apple_internet_accounts", "accounts": listed]
var refused: [String] = []
if !calendarGranted { refused.append("Calendar") }
if !contactsGranted { refused.append("Contacts") }
if !refused.isEmpty {
    answer["reason"] = refused.joined(separator: " and ") + " access not granted — some accounts or capabilities may be missing."
}
let data = (try? JSONSerialization.data(withJSONObject: answer, options: [])) ?? Data("{}".utf8)
FileHandle.standardOutput.write(data)
FileHandle.standardOutput.write(Data("\n".utf8))
