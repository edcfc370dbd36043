// A stand-in OTLP/gRPC collector for the export tests. It decodes what it receives with
// @grpc/grpc-js and @grpc/proto-loader over the official OTLP .proto files shipped on
// npm, so the program's own message definitions are checked against the real schema.
//
//   node collector.mjs <dir holding node_modules>
//
// Prints one JSON line per event on standard output: {"port": N} once listening on
// 127.0.0.1, then {"signal": "traces"|"metrics", "request": <decoded request>} for each
// export (printed before it is answered), and {"bye": true} when standard input closes,
// after which it exits. With COLLECTOR_FAIL set every export is answered UNAVAILABLE.
import { createRequire } from 'node:module';
import path from 'node:path';

const root = process.argv[2];
const require = createRequire(path.join(root, 'package.json'));
const grpc = require('@grpc/grpc-js');
const protoLoader = require('@grpc/proto-loader');

const protoDir = path.join(root, 'node_modules', '@opentelemetry', 'otlp-grpc-exporter-base',
                           'build', 'protos');
const definition = protoLoader.loadSync(
    ['opentelemetry/proto/collector/trace/v1/trace_service.proto',
     'opentelemetry/proto/collector/metrics/v1/metrics_service.proto'],
    {includeDirs: [protoDir], keepCase: false, longs: String, enums: String, bytes: String,
     defaults: false, oneofs: true});
const proto = grpc.loadPackageDefinition(definition).opentelemetry.proto.collector;

const print = (value) => process.stdout.write(JSON.stringify(value) + '\n');
const fail = !!process.env.COLLECTOR_FAIL;

function handler(signal) {
  return (call, callback) => {
    print({signal, request: call.request});
    if (fail) {
      callback({code: grpc.status.UNAVAILABLE, details: 'collector down'});
    } else {
      callback(null, {});
    }
  };
}

const server = new grpc.Server();
server.addService(proto.trace.v1.TraceService.service, {Export: handler('traces')});
server.addService(proto.metrics.v1.MetricsService.service, {Export: handler('metrics')});
server.bindAsync('127.0.0.1:0', grpc.ServerCredentials.createInsecure(), (err, port) => {
  if (err) {
    print({error: String(err)});
    process.exit(1);
  }
  print({port});
});

process.stdin.on('end', () => {
  print({bye: true});
  server.forceShutdown();
  process.exit(0);
});
process.stdin.resume();
