<?php
// QUORVEL_DATA_SERVER_ROUTER_V3: managed by Quorvel. Every request to the
// app's PHP server passes here; changes to this file are replaced.
declare(strict_types=1);

// An IPv4 address of one of this computer's interfaces, as they are now (the
// address given at start may have changed since, or a second one appeared).
function quorvel_router_own_address(string $name): bool
{
    if ($name === '' || filter_var($name, FILTER_VALIDATE_IP, FILTER_FLAG_IPV4) === false
        || !function_exists('net_get_interfaces')) {
        return false;
    }
    foreach (net_get_interfaces() ?: [] as $interface) {
        foreach ($interface['unicast'] ?? [] as $unicast) {
            if (($unicast['address'] ?? null) === $name) {
                return true;
            }
        }
    }
    return false;
}

// The names, with this server's port, it answers to: loopback, the LAN
// address the program passes when local-network access is on, and then the
// computer's current addresses as well. Any other name (a DNS-rebinding one)
// never reaches the app or its data.
function quorvel_router_name_allowed(string $hostAndPort): bool
{
    $suffix = ':' . (string) ($_SERVER['SERVER_PORT'] ?? '');
    if (!str_ends_with($hostAndPort, $suffix)) {
        return false;
    }
    $name = substr($hostAndPort, 0, -strlen($suffix));
    $lan = strtolower(trim((string) getenv('QUORVEL_DATA_SERVER_LAN_HOST')));
    if ($name === '127.0.0.1' || $name === 'localhost' || ($lan !== '' && $name === $lan)) {
        return true;
    }
    return $lan !== '' && quorvel_router_own_address($name);
}

function quorvel_router_host_allowed(): bool
{
    return quorvel_router_name_allowed(strtolower(trim((string) ($_SERVER['HTTP_HOST'] ?? ''))));
}

// The pages that may change the app's data, as the data API has them: this
// server's own addresses, the program's local server and its front end.
function quorvel_router_origin_allowed(string $origin): bool
{
    $origin = strtolower(rtrim(trim($origin), '/'));
    $trusted = preg_split('/[\s,]+/', (string) getenv('QUORVEL_DATA_SERVER_TRUSTED_ORIGINS'), -1, PREG_SPLIT_NO_EMPTY);
    foreach (array_merge(['quorvel://app'], $trusted ?: []) as $candidate) {
        if ($origin === strtolower(rtrim($candidate, '/'))) {
            return true;
        }
    }
    return str_starts_with($origin, 'http://') && quorvel_router_name_allowed(substr($origin, strlen('http://')));
}

// "." and ".." resolved, "\" read as "/", lower case; always starts with "/".
function quorvel_router_clean_path(string $path): string
{
    $parts = [];
    foreach (explode('/', str_replace('\\', '/', $path)) as $segment) {
        if ($segment === '' || $segment === '.') {
            continue;
        }
        if ($segment === '..') {
            array_pop($parts);
            continue;
        }
        $parts[] = $segment;
    }
    return strtolower('/' . implode('/', $parts));
}

// The database, its side files (which hold committed rows under WAL) and the
// backup folder are never served.
function quorvel_router_forbidden(string $cleanPath): bool
{
    if ($cleanPath === '/api/backup' || str_starts_with($cleanPath, '/api/backup/')) {
        return true;
    }
    $last = basename($cleanPath);
    return preg_match('/\.(sqlite3?|db)(-wal|-shm|-journal)?$/', $last) === 1;
}

// A hidden file or folder (".env", ".git") on the way: as absent as a missing file.
function quorvel_router_hidden(string $cleanPath): bool
{
    foreach (explode('/', $cleanPath) as $segment) {
        if ($segment !== '' && $segment[0] === '.') {
            return true;
        }
    }
    return false;
}

// The file the built-in server would take for the path: the path itself, or
// the first file on the way (the rest is path info).
function quorvel_router_target_file(string $root, string $decoded): ?string
{
    $current = $root;
    foreach (explode('/', str_replace('\\', '/', $decoded)) as $segment) {
        if ($segment === '' || $segment === '.') {
            continue;
        }
        $current .= DIRECTORY_SEPARATOR . $segment;
        if (is_file($current)) {
            $real = realpath($current);
            return $real === false ? $current : $real;
        }
        if (!is_dir($current)) {
            return null;
        }
    }
    return null;
}

function quorvel_router_inside(string $root, string $file): bool
{
    return $file === $root || str_starts_with($file, $root . DIRECTORY_SEPARATOR);
}

function quorvel_router_entry_handles_actions(string $entry): bool
{
    if (!is_file($entry)) {
        return false;
    }
    $source = (string) @file_get_contents($entry);
    if ($source === '') {
        return false;
    }
    foreach (["\$_GET['action']", '$_GET["action"]', "\$_REQUEST['action']", '$_REQUEST["action"]'] as $read) {
        if (str_contains($source, $read)) {
            return true;
        }
    }
    return false;
}

function quorvel_router_run(string $script): bool
{
    chdir(dirname($script));
    require $script;
    return true;
}

function quorvel_router(): bool
{
    $root = realpath(__DIR__);
    if ($root === false) {
        $root = __DIR__;
    }
    // Which app folder this server serves, so that the program never takes a
    // server of another app (or of another data root) on the same port for its own.
    header('X-Quorvel-App-Root: ' . sha1($root));
    if (!quorvel_router_host_allowed()) {
        http_response_code(403);
        header('Content-Type: text/plain; charset=utf-8');
        echo 'host não permitido';
        return true;
    }
    // A page of another site may send a form here; only reads pass from it.
    $method = strtoupper((string) ($_SERVER['REQUEST_METHOD'] ?? 'GET'));
    $origin = $_SERVER['HTTP_ORIGIN'] ?? null;
    if ($method !== 'GET' && $method !== 'HEAD' && is_string($origin) && !quorvel_router_origin_allowed($origin)) {
        http_response_code(403);
        header('Content-Type: application/json; charset=utf-8');
        echo json_encode(['ok' => false, 'error' => 'Origem não permitida.', 'code' => 'origin_not_allowed'],
            JSON_UNESCAPED_UNICODE | JSON_UNESCAPED_SLASHES);
        return true;
    }

    $uri = $_SERVER['REQUEST_URI'] ?? '/';
    $path = is_string($uri) ? parse_url($uri, PHP_URL_PATH) : null;
    if (!is_string($path) || $path === '') {
        $path = '/';
    }
    $decoded = rawurldecode($path);
    $appEntry = $root . DIRECTORY_SEPARATOR . 'index.php';
    $apiEntry = $root . DIRECTORY_SEPARATOR . 'api' . DIRECTORY_SEPARATOR . 'index.php';

    $target = quorvel_router_target_file($root, $decoded);
    $forbidden = quorvel_router_forbidden(quorvel_router_clean_path($decoded));
    if (!$forbidden && $target !== null) {
        $seen = quorvel_router_inside($root, $target) ? substr($target, strlen($root)) : basename($target);
        $forbidden = quorvel_router_forbidden(quorvel_router_clean_path($seen));
    }
    if ($forbidden) {
        http_response_code(403);
        return true;
    }
    $hidden = quorvel_router_hidden(quorvel_router_clean_path($decoded));
    if (!$hidden && $target !== null) {
        $hidden = !quorvel_router_inside($root, $target)
            || quorvel_router_hidden(quorvel_router_clean_path(substr($target, strlen($root))));
    }
    if ($hidden) {
        http_response_code(404);
        header('Content-Type: text/plain; charset=utf-8');
        echo '404 page not found';
        return true;
    }

    $action = $_GET['action'] ?? '';
    $action = is_string($action) ? trim($action) : '';
    if ($action !== '') {
        $normalised = rtrim($path, '/');
        if ($normalised === '') {
            $normalised = '/';
        }
        if ($normalised === '/' && quorvel_router_entry_handles_actions($appEntry)) {
            return quorvel_router_run($appEntry);
        }
        if (in_array($normalised, ['/', '/api', '/api/index.php', '/api/api.php'], true) && is_file($apiEntry)) {
            return quorvel_router_run($apiEntry);
        }
    }

    if ($target !== null && quorvel_router_inside($root, $target)) {
        return false;
    }
    if ($path === '/' && is_file($appEntry)) {
        return quorvel_router_run($appEntry);
    }
    $page = $root . DIRECTORY_SEPARATOR . 'index.html';
    if ($path === '/' && is_file($page)) {
        header('Content-Type: text/html; charset=utf-8');
        readfile($page);
        return true;
    }
    return false;
}

return quorvel_router();
