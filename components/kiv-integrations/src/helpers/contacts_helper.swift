// KIV Contacts Helper: lists contact containers and searches contacts for the runtime.
//
// Usage: helper <command> [arguments]; one JSON object on standard output, exit status 0 for
// every answer (refusals included). Commands: containers (also the default and any other
// word), contacts <query> <limit> [container ids...].
import Contacts
import Foundation

let args = CommandLine.arguments
let command = args.count > 1 ? args[1] : "containers"
let searching = command == "contacts"

func emit(_ object: [String: Any]) -> Never {
    let data = (try? JSONSerialization.data(withJSONObject: object, options: [])) ?? Data("{}".utf8)
    FileHandle.standardOutput.write(data)
    FileHandle.standardOutput.write(Data("\n".utf8))
    exit(0)
}

func refuse(_ reason: String) -> Never {
    if searching {
        emit(["available": false, "backend": "contacts_framework", "reason": reason, "contacts": [], "total": 0])
    }
    emit(["available": false, "backend": "contacts_framework", "reason": reason, "containers": []])
}

let store = CNContactStore()

func accessReason() -> String? {
    let status = CNContactStore.authorizationStatus(for: .contacts)
    // Limited access (raw value 4, newer systems only) reads the contacts it was given.
    if status.rawValue == 4 { return nil }
    switch status {
    case .authorized:
        return nil
    case .notDetermined:
        let done = DispatchSemaphore(value: 0)
        var granted = false
        store.requestAccess(for: .contacts) { ok, _ in
            granted = ok
            done.signal()
        }
        if done.wait(timeout: .now() + 60) == .timedOut || !granted {
            return "Contacts permission was not granted"
        }
        return nil
    case .restricted:
        return "Contacts permission is restricted by system policy"
    case .denied:
        return "Contacts permission is denied"
    default:
        return "Contacts permission is unavailable"
    }
}

if let reason = accessReason() { refuse(reason) }

do {
    let containers = try store.containers(matching: nil)
    if !searching {
        emit([
            "available": true, "backend": "contacts_framework",
            "containers": containers.map { ["id": $0.identifier, "name": $0.name] },
        ])
    }

    let query = args.count > 2 ? args[2].lowercased() : ""
    let limit = args.count > 3 ? (Int64(args[3]) ?? 50) : 50
    let wanted = Set(args.dropFirst(4))
    let kept = wanted.isEmpty ? containers : containers.filter { wanted.contains($0.identifier) }
    let keys: [CNKeyDescriptor] = [
        CNContactFormatter.descriptorForRequiredKeys(for: .fullName),
        CNContactIdentifierKey as CNKeyDescriptor,
        CNContactNicknameKey as CNKeyDescriptor,
        CNContactOrganizationNameKey as CNKeyDescriptor,
        CNContactEmailAddressesKey as CNKeyDescriptor,
        CNContactPhoneNumbersKey as CNKeyDescriptor,
    ]
    var found: [[String: Any]] = []
    var total: Int64 = 0
    for container in kept {
        let predicate = CNContact.predicateForContactsInContainer(withIdentifier: container.identifier)
        for contact in try store.unifiedContacts(matching: predicate, keysToFetch: keys) {
            let emails = contact.emailAddresses.map { $0.value as String }
            let phones = contact.phoneNumbers.map { $0.value.stringValue }
            let organization = contact.organizationName
            var display = CNContactFormatter.string(from: contact, style: .fullName) ?? ""
            if display.isEmpty { display = contact.nickname }
            if display.isEmpty { display = organization }
            if display.isEmpty { display = emails.first ?? contact.identifier }
            let text = ([display, organization] + emails + phones).joined(separator: " ").lowercased()
            if !query.isEmpty && !text.contains(query) { continue }
            total += 1
            if Int64(found.count) < limit {
                var o: [String: Any] = [
                    "id": contact.identifier, "container_id": container.identifier, "display_name": display,
                    "emails": emails, "phone_numbers": phones,
                ]
                if !organization.isEmpty { o["organization"] = organization }
                found.append(o)
            }
        }
    }
    emit(["available": true, "backend": "contacts_framework", "contacts": found, "total": total])
} catch {
    refuse(error.localizedDescription)
}
